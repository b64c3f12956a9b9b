/*
 * Runs the built reporter program as a child process and checks what it does. Each test points the
 * program at a recording HTTP server and a temporary spool directory, then writes JSON command
 * lines to its standard input. It then checks the exit status, both output streams, the requests
 * the server received and the .json files left in the spool. Several tests run the program twice
 * over one spool, so that a report left by the first run is seen by the second.
 */
#include "RecordingServer/RecordingHttpServer.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviReporter/Arguments.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using tovi::testing::programPath;
using tovi::testing::RecordingHttpServer;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;
using Request = RecordingHttpServer::Request;

namespace {

// Resolved once when the test binary starts and shared by every test that launches the program.
const std::string reporterPath = programPath("Tovi Reporter");

// The reporter as the main application starts it, posting to `server` (when given) and spooling in `spool`.
Subprocess::Options started(const std::filesystem::path& spool, const RecordingHttpServer* server) {
    Subprocess::Options options;
    // These identifiers reappear in the report body (app_id, sender_id, project_id). The API key
    // is expected only in a header, never in a body.
    options.arguments = {"--app-id",  "1:123:android:abc", "--sender", "123",     "--api-key",
                         "api-key-1", "--project",         "tovi-p",   "--spool", spool.string()};
    // With a null server no --endpoint is passed. SendsNothingWhileCollectionIsOff uses this to
    // leave a report in the spool without any server taking part.
    if (server != nullptr) {
        // Only the "/collect" prefix is given. Tests then look for requests at
        // "/collect/crash-reports" and "/collect/events", so the program adds those paths itself.
        options.arguments.insert(options.arguments.end(), {"--endpoint", server->url() + "/collect"});
    }
    return options;
}

// Only files ending in ".json" count, so other entries in the spool are ignored.
// directory_iterator throws if the spool does not exist, so a count of 0 also shows that the
// directory was created.
std::size_t spooledCount(const std::filesystem::path& spool) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
}

// Keeps the recorded order, so index 0 is the earliest request to that path.
std::vector<Request> requestsTo(const std::vector<Request>& requests, const std::string& path) {
    std::vector<Request> found;
    for (const auto& request : requests) {
        if (request.path == path) {
            found.push_back(request);
        }
    }
    return found;
}

} // namespace

// The cases cover no identifiers, only one of the two, an empty app id, the "--app-id=A" form and
// a trailing "--app-id" with no value. Every one must end with status 2.
TEST(ReporterProgram, WithoutItsServiceIdentifiersItSaysSoAndEndsWithStatus2AtOnce) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--app-id", "A"},
        {"--sender", "S"},
        {"--app-id", "", "--sender", "S"},
        {"--app-id=A", "--sender", "S"},
        {"--sender", "S", "--app-id"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        TemporaryDirectory directory;
        Subprocess::Options options;
        // The spool lies under a "new" directory that does not exist yet. Checking afterwards that
        // "new" is still absent shows the arguments are rejected before anything is created on
        // disk.
        options.arguments = {"--spool", (directory / "new" / "spool").string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        // Standard input stays open: the program must not wait for it.
        Subprocess reporter(reporterPath, options);
        EXPECT_EQ(reporter.wait(), 2);
        // Standard error must be exactly the startup message plus one newline, and standard output
        // must stay empty.
        EXPECT_EQ(reporter.readAllError(), std::string(tovi::reporter::startupMessage) + "\n");
        EXPECT_EQ(reporter.readAllOutput(), "");
        EXPECT_FALSE(std::filesystem::exists(directory / "new")) << "nothing is set up on a usage error";
    }
}

// A full run without bye: seven commands, then standard input closes, and the test checks every
// request that reaches the server.
TEST(ReporterProgram, ForwardsEventsScreensAndFailuresAndReportsAnEndWithoutBye) {
    RecordingHttpServer server;
    TemporaryDirectory directory;
    const auto spool = directory / "new" / "spool";
    // The spool's parent directories do not exist here, so the program has to create them itself.
    Subprocess reporter(reporterPath, started(spool, &server));
    reporter.write(
        R"({"op":"enable","on":true})"
        "\n"
        R"({"op":"user","id":"user-7"})"
        "\n"
        R"({"op":"key","name":"device","value":"Pixel"})"
        "\n"
        R"({"op":"log","line":"opened the files"})"
        "\n"
        R"({"op":"event","name":"share","params":{"kind":"photo"},"numbers":{"count":3,"big":1e30}})"
        "\n"
        R"({"op":"screen","name":"Files"})"
        "\n"
        R"({"op":"failure","name":"IOException","keys":{"where":"Sync.pull"},)"
        R"("frames":[{"symbol":"pull","file":"Sync.kt","line":42},{"symbol":"run"}]})"
        "\n");
    // Timed from just before standard input closes, so the measurement includes the program's
    // delay before exiting.
    const auto inputEnded = std::chrono::steady_clock::now();
    reporter.closeStandardInput();
    EXPECT_EQ(reporter.wait(), 0);
    const auto exitedAfter = std::chrono::steady_clock::now() - inputEnded;
    // Everything was posted before the process went: no waiting for requests here.
    const auto requests = server.requests();
    EXPECT_EQ(reporter.readAllOutput(), "");
    EXPECT_EQ(reporter.readAllError(), "");
    // The program stays about five seconds after the end of input, matching the 5000 ms in
    // ReporterTest. The 4900 ms lower bound leaves room for clock slack, and 60 seconds only
    // catches a hang.
    EXPECT_GE(exitedAfter, std::chrono::milliseconds(4900));
    EXPECT_LT(exitedAfter, std::chrono::seconds(60));

    const auto reports = requestsTo(requests, "/collect/crash-reports");
    // Two reports: the failure from the input, and the report the program adds because the input
    // ended without bye.
    ASSERT_EQ(reports.size(), 2U);
    const json failure = json::parse(reports[0].body);
    EXPECT_EQ(failure["name"], "IOException");
    // The reason is taken from the failure's "where" key.
    EXPECT_EQ(failure["reason"], "Sync.pull");
    EXPECT_EQ(failure["frames"], json::parse(R"([{"symbol":"pull","file":"Sync.kt","line":42},
                                                 {"symbol":"run","file":"?","line":0}])"));
    // The custom keys merge the earlier "key" command (device) with the failure's own keys
    // (where).
    EXPECT_EQ(failure["custom_keys"], json::parse(R"({"device":"Pixel","where":"Sync.pull"})"));
    EXPECT_EQ(failure["logs"], json::parse(R"(["opened the files"])"));
    EXPECT_EQ(failure["user_id"], "user-7");
    EXPECT_EQ(failure["app_id"], "1:123:android:abc");
    EXPECT_EQ(failure["sender_id"], "123");
    EXPECT_EQ(failure["project_id"], "tovi-p");
    // bundle_id is not on the command line, so the program supplies it on its own.
    EXPECT_EQ(failure["bundle_id"], "now.zentorvik");
    const json unexpected = json::parse(reports[1].body);
    // The added report has this fixed name and reason and no frames.
    EXPECT_EQ(unexpected["name"], "JvmExitedUnexpectedly");
    EXPECT_EQ(unexpected["reason"], "Tovi ended without quitting");
    EXPECT_EQ(unexpected["frames"], json::array());

    const auto events = requestsTo(requests, "/collect/events");
    ASSERT_EQ(events.size(), 1U);
    const json batch = json::parse(events[0].body);
    EXPECT_EQ(batch["user_id"], "user-7");
    // Consent is granted because the input began with enable on.
    EXPECT_EQ(batch["consent"], json::parse(R"({"analytics_storage":"granted"})"));
    ASSERT_EQ(batch["events"].size(), 2U);
    EXPECT_EQ(batch["events"][0]["name"], "share");
    EXPECT_EQ(batch["events"][0]["params"],
              json::parse(R"({"kind":"photo","count":3,"big":9223372036854775807})"));
    EXPECT_EQ(batch["events"][1]["name"], "screen_view");
    // A screen command arrives as a screen_view event whose screen_class is Tovi.
    EXPECT_EQ(batch["events"][1]["params"], json::parse(R"({"screen_name":"Files","screen_class":"Tovi"})"));

    for (const auto& request : requests) {
        // Each request carries the API key in the x-api-key header, and no body contains it.
        EXPECT_EQ(request.header("x-api-key"), "api-key-1");
        EXPECT_EQ(request.body.find("api-key-1"), std::string::npos);
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    // Three requests in all: the two crash reports and the one event batch.
    EXPECT_EQ(requests.size(), 3U);
    EXPECT_EQ(spooledCount(spool), 0U) << "delivered reports leave the spool";
}

// Neither run may post anything. An earlier run first leaves one report in the spool, and the case
// decides whether that report survives.
TEST(ReporterProgram, SendsNothingWhileCollectionIsOff) {
    struct Case {
        const char* what;
        std::string input;
        std::size_t spooledAfter; // of the one report left by an earlier run
    };
    // "never enabled" keeps the earlier report (1 left). "enabled, then off" leaves 0, since
    // turning collection off deletes unsent reports.
    const std::vector<Case> cases = {
        {"never enabled",
         R"({"op":"event","name":"e"})"
         "\n"
         R"({"op":"screen","name":"Home"})"
         "\n"
         R"({"op":"failure","name":"F"})"
         "\n",
         1},
        {"enabled, then off",
         R"({"op":"enable","on":true})"
         "\n"
         R"({"op":"enable","on":false})"
         "\n"
         R"({"op":"event","name":"e"})"
         "\n"
         R"({"op":"failure","name":"F"})"
         "\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHttpServer server;
        TemporaryDirectory directory;
        const auto spool = directory / "spool";
        // Created up front here, unlike in the other tests, so both runs share an existing spool.
        std::filesystem::create_directories(spool);
        {
            // A report left by an earlier run.
            Subprocess earlier(reporterPath, started(spool, nullptr));
            // Ending with bye means no unexpected-end report is added, so exactly one report,
            // "Earlier", is spooled.
            earlier.write(R"({"op":"enable","on":true})"
                          "\n"
                          R"({"op":"failure","name":"Earlier"})"
                          "\n"
                          R"({"op":"bye"})"
                          "\n");
            ASSERT_EQ(earlier.wait(), 0);
            ASSERT_EQ(spooledCount(spool), 1U);
        }
        Subprocess reporter(reporterPath, started(spool, &server));
        reporter.write(c.input);
        reporter.closeStandardInput();
        EXPECT_EQ(reporter.wait(), 0);
        EXPECT_EQ(reporter.readAllOutput(), "");
        // No request at all, even though a server is given and a report is waiting in the spool.
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(spooledCount(spool), c.spooledAfter);
    }
}

// The first run gets 503 and keeps the report. A second run, whose input holds no failure of its
// own, then delivers that report and empties the spool.
TEST(ReporterProgram, ReportsWaitWhileTheCollectorIsUnavailableAndGoWithALaterRun) {
    RecordingHttpServer server;
    TemporaryDirectory directory;
    const auto spool = directory / "spool";
    // The status applies to requests that arrive later, until it is changed again at the second
    // run.
    server.answerWith(503);
    {
        Subprocess reporter(reporterPath, started(spool, &server));
        reporter.write(R"({"op":"enable","on":true})"
                       "\n"
                       R"({"op":"failure","name":"First"})"
                       "\n"
                       R"({"op":"bye"})"
                       "\n");
        EXPECT_EQ(reporter.wait(), 0);
        EXPECT_EQ(reporter.readAllOutput(), "");
    }
    // A single attempt during the first run: the rejected report is not retried before the program
    // exits.
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(spooledCount(spool), 1U);

    server.answerWith(200);
    {
        Subprocess reporter(reporterPath, started(spool, &server));
        reporter.write(R"({"op":"enable","on":true})"
                       "\n"
                       R"({"op":"bye"})"
                       "\n");
        EXPECT_EQ(reporter.wait(), 0);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // Byte-for-byte equal bodies show the spooled report is resent unchanged, not rebuilt.
    EXPECT_EQ(requests[1].body, requests[0].body) << "the same report, sent again";
    EXPECT_EQ(json::parse(requests[1].body)["name"], "First");
    EXPECT_EQ(spooledCount(spool), 0U);
}

// Standard input is never closed. The program has to stop at bye and never handle the failure line
// after it.
TEST(ReporterProgram, ByeEndsTheReadingWhileTheInputIsStillOpen) {
    RecordingHttpServer server;
    TemporaryDirectory directory;
    const auto spool = directory / "spool";
    Subprocess reporter(reporterPath, started(spool, &server));
    reporter.write(R"({"op":"enable","on":true})"
                   "\n"
                   R"({"op":"bye"})"
                   "\n"
                   R"({"op":"failure","name":"Never"})"
                   "\n");
    // Standard input is never closed.
    EXPECT_EQ(reporter.wait(), 0);
    EXPECT_EQ(reporter.readAllOutput(), "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(spooledCount(spool), 0U);
}

TEST(ReporterProgram, ACollectorThatHangsDoesNotHoldTheExitAndTheReportStays) {
    RecordingHttpServer server;
    // The server now accepts requests without answering them, for as long as it is held.
    server.hold();
    TemporaryDirectory directory;
    const auto spool = directory / "spool";
    Subprocess reporter(reporterPath, started(spool, &server));
    reporter.write(R"({"op":"enable","on":true})"
                   "\n"
                   R"({"op":"failure","name":"Stuck"})"
                   "\n"
                   R"({"op":"bye"})"
                   "\n");
    // The exit status is still 0 while the request hangs, and the unanswered report stays in the
    // spool.
    EXPECT_EQ(reporter.wait(), 0);
    EXPECT_EQ(reporter.readAllOutput(), "");
    EXPECT_EQ(spooledCount(spool), 1U);
    // Released only after the checks, so the request stayed unanswered for the program's whole
    // life.
    server.release();
}
