#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovi::reporter {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // JSON
};

// What came back: the HTTP status, or nothing when no answer came (refused, timed out, broken off).
struct HttpAnswer {
    std::optional<int> status;
};

// What an answer means for what was posted.
enum class Delivery {
    delivered,  // 2xx
    rejected,   // 4xx other than 408 and 429: the collector will never take it
    retryLater, // no answer, 5xx, 408, 429, anything else
};

Delivery deliveryOf(const HttpAnswer& answer);

// Posts JSON bodies and waits for the answer, whose body is discarded. Blocks the calling thread for at most
// its time-out; one poster is used from one thread at a time.
class HttpPoster {
public:
    virtual ~HttpPoster() = default;
    virtual HttpAnswer post(const HttpRequest& request) = 0;
};

} // namespace tovi::reporter
