/*
 * Records every POST to an in-process HTTP server and lets the test thread steer and watch the
 * requests through one mutex-guarded State. The handler, on a server thread, lowers the header
 * names, appends the request, wakes any waiters, and then blocks while holding is set until
 * release() or the destructor lets it go; only then does it answer with the current status and the
 * fixed body. The constructor binds the socket and waits until the listening loop runs before
 * returning. The destructor sets stopping before it stops the server, so that no handler is left
 * blocked.
 */
#include "RecordingServer/RecordingHttpServer.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovi::testing {

// Shared by the test thread and the server's handler threads; requests, status, holding and
// stopping are read and written only under mutex, and changed wakes both handlers held by hold()
// and callers of waitForRequests.
struct RecordingHttpServer::State {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Request> requests;
    int status = 200;
    bool holding = false;
    bool stopping = false;
};

std::string RecordingHttpServer::Request::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

RecordingHttpServer::RecordingHttpServer() : state_(std::make_unique<State>()) {
    State& state = *state_;
    // The handler keeps a reference to State, which lives on the heap behind state_, so its
    // address stays the same for as long as the server runs.
    state.server.Post(".*", [&state](const httplib::Request& request, httplib::Response& response) {
        Request recorded{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Header names that differ only in case, or repeat, collapse into one entry, and the
            // last one iterated wins.
            recorded.headers[lower] = value;
        }
        // The request is recorded before the hold wait, so waitForRequests already counts a held
        // request that has not been answered yet.
        std::unique_lock lock(state.mutex);
        state.requests.push_back(std::move(recorded));
        state.changed.notify_all();
        state.changed.wait(lock, [&state] { return !state.holding || state.stopping; });
        // The status is read after the wait, so an answerWith() between hold() and release() also
        // changes the answer to the requests already held.
        response.status = state.status;
        response.set_content(answerBody, "text/plain");
    });
    // The system picks a free port; a result of zero or less means nothing could be bound.
    state.port = state.server.bind_to_any_port("127.0.0.1");
    if (state.port <= 0) {
        throw std::runtime_error("the recording server cannot listen on 127.0.0.1");
    }
    // The socket listens from here on; connections wait in its backlog until the thread serves them.
    state.thread = std::thread([&state] { state.server.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, so the destructor needs it started.
    while (!state.server.is_running()) {
        // Polls every millisecond until the listening loop has started on the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Setting stopping under the lock makes the wait predicate of every held handler true, so none
// stays blocked once the server is stopped and its thread joined.
RecordingHttpServer::~RecordingHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->server.stop();
    state_->thread.join();
}

std::string RecordingHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void RecordingHttpServer::answerWith(int status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void RecordingHttpServer::hold() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
}

void RecordingHttpServer::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->holding = false;
    }
    state_->changed.notify_all();
}

std::vector<RecordingHttpServer::Request> RecordingHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordingHttpServer::Request> RecordingHttpServer::waitForRequests(std::size_t count,
                                                                               std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    // Returns every request recorded so far, which can be more than count; on timeout the message
    // carries how many came, e.g. "got 1 requests, not 2".
    if (!state_->changed.wait_for(lock, limit, [this, count] { return state_->requests.size() >= count; })) {
        throw std::runtime_error("the recording server got " + std::to_string(state_->requests.size()) +
                                 " requests, not " + std::to_string(count));
    }
    return state_->requests;
}

} // namespace tovi::testing
