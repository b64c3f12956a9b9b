/*
 * Checks CurlPoster against a local recording server: each post must carry its body and headers,
 * and deliveryOf must map its status to delivered for 2xx, rejected for 400 and 404, and retry
 * later for 408, 429 and 5xx. A post that gets no answer, whether refused, not HTTP, malformed or
 * too slow, answers no status. CapturedStandardStreams points descriptors 1 and 2 at a file so the
 * tests can prove the library printed nothing.
 */
#include "ToviReporter/CurlPoster.hpp"

#include "RecordingServer/RecordingHttpServer.hpp"
#include "TemporaryDirectory.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using tovi::reporter::CurlPoster;
using tovi::reporter::Delivery;
using tovi::reporter::deliveryOf;
using tovi::reporter::HttpAnswer;
using tovi::reporter::HttpRequest;
using tovi::testing::RecordingHttpServer;
using tovi::testing::TemporaryDirectory;

namespace {

// Sends descriptors 1 and 2 to a file while it lives, so a test can see what a library wrote there.
class CapturedStandardStreams final {
public:
    // file_ is built after directory_ only because directory_ is declared first, so the order of
    // those two fields matters; flushing stdio before the switch keeps earlier buffered text out
    // of the capture.
    CapturedStandardStreams() : file_(directory_ / "streams") {
        const int descriptor = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ::fflush(nullptr);
        for (int stream : {1, 2}) {
            // saved_ keeps the old target of stream 1 at index 0 and of stream 2 at index 1; the
            // spare descriptor is closed once both streams point at the file.
            saved_[stream - 1] = ::dup(stream);
            ::dup2(descriptor, stream);
        }
        ::close(descriptor);
    }
    ~CapturedStandardStreams() { restore(); }

    // Restores the streams and answers what was written to them.
    std::string text() {
        // Restoring first flushes and detaches the streams, so the file holds everything written
        // before it is read.
        restore();
        std::ifstream in(file_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void restore() {
        ::fflush(nullptr);
        for (int stream : {1, 2}) {
            // A slot at -1 has nothing to put back, so restore can run from both text and the
            // destructor.
            if (saved_[stream - 1] >= 0) {
                ::dup2(saved_[stream - 1], stream);
                ::close(saved_[stream - 1]);
                saved_[stream - 1] = -1;
            }
        }
    }

    TemporaryDirectory directory_;
    std::filesystem::path file_;
    int saved_[2] = {-1, -1};
};

} // namespace

TEST(CurlPoster, PostsTheBodyAndHeadersAndAnswersTheStatusWithNothingOnTheStandardStreams) {
    struct Case {
        int status;
        Delivery delivery;
    };
    const std::vector<Case> cases = {
        {200, Delivery::delivered},  {204, Delivery::delivered},  {400, Delivery::rejected},
        {404, Delivery::rejected},   {408, Delivery::retryLater}, {429, Delivery::retryLater},
        {500, Delivery::retryLater}, {503, Delivery::retryLater},
    };
    RecordingHttpServer server;
    CurlPoster poster;
    // Built after the server and poster, so only what happens during the posts is captured.
    CapturedStandardStreams streams;
    // One request per post, so the server's request at index i belongs to case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        server.answerWith(cases[i].status);
        // Big enough that curl would otherwise ask for "100 Continue" first.
        const std::string body =
            R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(4096, 'x') + "\"}";
        const HttpAnswer answer =
            poster.post(HttpRequest{server.url() + "/base/crash-reports", {{"X-Api-Key", "key-1"}}, body});
        ASSERT_EQ(answer.status, cases[i].status);
        EXPECT_EQ(deliveryOf(answer), cases[i].delivery) << cases[i].status;
        const auto request = server.requests().at(i);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/base/crash-reports");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("x-api-key"), "key-1");
    }
    EXPECT_EQ(streams.text(), "");
}

TEST(CurlPoster, AnswersNoStatusWhenNoAnswerCameAndNeverLeavesHttp) {
    std::string refusedUrl;
    {
        // The server is destroyed at the end of the block, so nothing listens at its url any more.
        RecordingHttpServer gone;
        refusedUrl = gone.url() + "/events";
    }
    TemporaryDirectory directory;
    // A file with content a file url could read; no status for that url shows the poster did not
    // fetch it.
    std::ofstream(directory / "secret") << "local file";
    CurlPoster poster;
    CapturedStandardStreams streams;
    for (const auto& url :
         {refusedUrl, "file://" + (directory / "secret").string(), std::string("not a url")}) {
        const HttpAnswer answer = poster.post(HttpRequest{url, {}, "{}"});
        EXPECT_EQ(answer.status, std::nullopt) << url;
        EXPECT_EQ(deliveryOf(answer), Delivery::retryLater);
    }
    EXPECT_EQ(streams.text(), "");
}

TEST(CurlPoster, GivesUpOnACollectorThatDoesNotAnswerInTime) {
    RecordingHttpServer server;
    // The server takes the request but withholds the answer, so with a 200 ms limit the poster
    // must give up.
    server.hold();
    CurlPoster poster(std::chrono::milliseconds(200));
    const HttpAnswer answer = poster.post(HttpRequest{server.url() + "/events", {}, "{}"});
    EXPECT_EQ(answer.status, std::nullopt);
    // Lets the held request go before the server is destroyed.
    server.release();
}
