/*
 * Posts one JSON request per call through a fresh libcurl easy handle and answers only with the
 * HTTP status. The request's headers are collected into a list that the handle owns for the call.
 * The process-wide curl set-up runs once, on the first construction. A handle that cannot be
 * created, or a transfer that does not complete, yields an empty answer, which deliveryOf treats
 * as a reason to retry later.
 */
#include "ToviReporter/CurlPoster.hpp"

#include <algorithm>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace tovi::reporter {

namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Reports every byte as consumed, so nothing is written to stdout. Returning fewer bytes would
// make curl abort the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

} // namespace

CurlPoster::CurlPoster(std::chrono::milliseconds timeout) : timeout_(timeout) {
    // Global set-up is not safe to race with other threads' first use, so it happens once, here.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer CurlPoster::post(const HttpRequest& request) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        return {};
    }
    std::unique_ptr<curl_slist, ListFree> headers;
    // curl_slist_append answers the list's head, or null when it fails and the old list is
    // untouched. Ownership moves to the returned head only when it is not null, so the list is
    // freed exactly once; a header that could not be added is simply left out.
    auto add = [&headers](const std::string& line) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer != nullptr) {
            (void)headers.release();
            headers.reset(longer);
        }
    };
    add("Content-Type: application/json");
    // Without this curl waits for a "100 Continue" before sending larger bodies.
    add("Expect:");
    for (const auto& [name, value] : request.headers) {
        add(name + ": " + value);
    }

    // The connect phase gets at most 2000 ms of the total: a 3000 ms time-out allows 2000 ms to
    // connect, and a 1500 ms time-out allows 1500 ms.
    const long timeout = static_cast<long>(timeout_.count());
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, 2000L));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // curl reads the body straight from the request during perform. The explicit size below means
    // the whole string is sent, zero bytes included.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));

    if (curl_easy_perform(handle) != CURLE_OK) {
        return {};
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return HttpAnswer{static_cast<int>(status)};
}

} // namespace tovi::reporter
