#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovi::testing {

// A collector on 127.0.0.1 for tests of HTTP clients: it records every request and answers each with the
// status it is told, with a body that must never show up anywhere. It can also hold requests unanswered
// until released, to stand for a collector that hangs.
class RecordingHttpServer final {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;

        std::string header(const std::string& lowerCaseName) const;
    };

    // The text of every answer's body.
    static constexpr const char* answerBody = "collector-answer-body";

    RecordingHttpServer();
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;

    // The status of the answers to come (200 at first).
    void answerWith(int status);
    // Requests from now on wait unanswered (recorded already) until release().
    void hold();
    void release();

    std::vector<Request> requests() const;
    // Waits until `count` requests have come and answers all of them so far; fails the calling test (with an
    // exception) when they do not come within `limit`, which only guards against a hang.
    std::vector<Request> waitForRequests(std::size_t count,
                                         std::chrono::seconds limit = std::chrono::seconds(60));

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tovi::testing
