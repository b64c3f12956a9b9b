/*
 * Drives SpoolCrashReports through its public calls and checks both what it leaves in the spool
 * directory and what it posts. The fixture builds each client over a spool in a temporary
 * directory. Uploads go to an "upload" queue of a manual executor, which runs its tasks only when
 * runUntilIdle is called. A RecordingPoster records each request and answers with scripted
 * replies. A clock fixed at `now` moves only when a test advances it. Reports are read back by
 * parsing every file the spool lists, so tests compare names and fields of the stored JSON.
 */
#include "ToviReporter/SpoolCrashReports.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "RecordingPoster.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviReporter/Files.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

using nlohmann::json;
using tovi::dispatch::ManualExecutor;
using tovi::reporter::HttpAnswer;
using tovi::reporter::ReportSpool;
using tovi::reporter::ServiceOptions;
using tovi::reporter::SpoolCrashReports;
using tovi::reporter::testing::RecordingPoster;
using tovi::testing::TemporaryDirectory;

namespace {

class SpoolCrashReportsTest : public ::testing::Test {
protected:
    // Gives every identifying field a distinct value, so each one can be found by name in a stored
    // report. Leaving out the endpoint lets a test check that reports stay in the spool when there
    // is nowhere to send them.
    ServiceOptions options(bool withEndpoint = true) const {
        ServiceOptions o;
        o.appId = "1:123:android:abc";
        o.sender = "123";
        o.apiKey = "secret-api-key";
        o.project = "tovi-project";
        o.bundleId = "now.zentorvik";
        if (withEndpoint) {
            o.endpoint = "http://collector.invalid/base";
        }
        o.spool = directory / "spool";
        return o;
    }

    // Creates the spool directory before the client, then turns collection on, because a client
    // starts with collection off and would otherwise record nothing. The clock lambda captures
    // this, so advancing `now` in a test changes the time of the next report.
    std::unique_ptr<SpoolCrashReports> client(bool withEndpoint = true) {
        ReportSpool(directory / "spool").create();
        auto made = std::make_unique<SpoolCrashReports>(options(withEndpoint), worker, poster,
                                                        [this] { return now; });
        made->setCollectionEnabled(true);
        return made;
    }

    // Parses every file in the order ReportSpool::reports lists them, which the tests read as
    // oldest first. It dereferences readFile's result, so it assumes each listed file can be read.
    std::vector<json> spooled() const {
        std::vector<json> reports;
        for (const auto& path : ReportSpool(directory / "spool").reports()) {
            reports.push_back(json::parse(*tovi::reporter::readFile(path)));
        }
        return reports;
    }

    std::vector<std::string> spooledNames() const {
        std::vector<std::string> names;
        for (const auto& report : spooled()) {
            names.push_back(report["name"]);
        }
        return names;
    }

    TemporaryDirectory directory;
    ManualExecutor executor;
    // This is a reference into executor, so it must be declared after it. Tasks posted here run
    // only inside runUntilIdle.
    tovi::dispatch::Queue& worker = executor.makeQueue("upload");
    RecordingPoster poster;
    // A fixed instant in milliseconds since the epoch. The trailing 250 ms shows that stored times
    // keep their milliseconds.
    std::chrono::system_clock::time_point now{std::chrono::milliseconds(1714566600250)};
};

} // namespace

TEST_F(SpoolCrashReportsTest, AReportIsASnapshotOfTheFailureAndItsContext) {
    auto reports = client();
    reports->setUserId("user-7");
    reports->setCustomValue("screen", "Files");
    reports->setCustomValue("screen", "Mirror"); // the last value of a key counts
    reports->log("first");
    reports->log("second");
    // The second frame has placeholder symbol and file and a zero line, and it is still stored as
    // given, after the first.
    reports->recordFailure("Boom", "in sync", {{"sync()", "Sync.kt", 42}, {"?", "?", 0}});
    // What changes afterwards belongs to later reports only.
    reports->setUserId(std::nullopt);
    reports->setCustomValue("after", "yes");
    reports->log("third");
    // An empty frame list still makes a report.
    reports->recordFailure("Later", "Later", {});

    const auto all = spooled();
    ASSERT_EQ(all.size(), 2U);
    const json& first = all[0];
    EXPECT_EQ(first["name"], "Boom");
    EXPECT_EQ(first["reason"], "in sync");
    EXPECT_EQ(first["frames"], json::parse(R"j([{"symbol":"sync()","file":"Sync.kt","line":42},
                                                {"symbol":"?","file":"?","line":0}])j"));
    EXPECT_EQ(first["custom_keys"], json::parse(R"({"screen":"Mirror"})"));
    EXPECT_EQ(first["logs"], json::parse(R"(["first","second"])"));
    EXPECT_EQ(first["user_id"], "user-7");
    EXPECT_EQ(first["app_id"], "1:123:android:abc");
    EXPECT_EQ(first["sender_id"], "123");
    EXPECT_EQ(first["project_id"], "tovi-project");
    EXPECT_EQ(first["bundle_id"], "now.zentorvik");
    // The time is UTC with millisecond precision, taken from the injected clock and not from
    // system time.
    EXPECT_EQ(first["time"], "2024-05-01T12:30:00.250Z");
    // Only the id's length, 32 characters, is fixed. Its content differs from report to report.
    EXPECT_EQ(first["report_id"].get<std::string>().size(), 32U);

    const json& second = all[1];
    // Clearing the user id removes the field entirely rather than storing null or an empty string.
    EXPECT_FALSE(second.contains("user_id"));
    // Keys and log lines pile up across reports: the second report has everything from the first
    // plus what came after.
    EXPECT_EQ(second["custom_keys"], json::parse(R"({"screen":"Mirror","after":"yes"})"));
    EXPECT_EQ(second["logs"], json::parse(R"(["first","second","third"])"));
    EXPECT_NE(second["report_id"], first["report_id"]);

    // The key is a secret: it travels in a header, never into a stored report.
    for (const auto& path : ReportSpool(directory / "spool").reports()) {
        EXPECT_EQ(tovi::reporter::readFile(path)->find("secret-api-key"), std::string::npos);
    }
}

TEST_F(SpoolCrashReportsTest, KeepsOnlyTheLatestLogLines) {
    auto reports = client();
    for (std::size_t i = 0; i < SpoolCrashReports::logCapacity + 3; ++i) {
        reports->log("line " + std::to_string(i));
    }
    reports->recordFailure("F", "F", {});
    const json logs = spooled().at(0)["logs"];
    ASSERT_EQ(logs.size(), SpoolCrashReports::logCapacity);
    EXPECT_EQ(logs.front(), "line 3");
    EXPECT_EQ(logs.back(), "line " + std::to_string(SpoolCrashReports::logCapacity + 2));
}

// However much the main application sends, a report carries at most 64 keys of 1 KiB and 64 KiB of log.
TEST_F(SpoolCrashReportsTest, KeysAndTheLogAreBoundedAsTheHostedServicesBoundThem) {
    auto reports = client();
    // Adds keys "key 1000" to "key 1999" in order. Only the first customKeyCapacity of them are
    // kept, so with 64, "key 1063" is in and "key 1064" is out.
    for (int i = 0; i < 1000; ++i) {
        reports->setCustomValue("key " + std::to_string(1000 + i), "v");
    }
    reports->setCustomValue("key 1000", "replaced"); // a kept key still takes new values
    const std::string e = "\xC3\xA9";                // two bytes: a cut never splits it
    // A new key offered once the table is full is not added, however it looks.
    reports->setCustomValue("key 1001" + std::string(2000, 'k'), "ignored: a new key");
    // The value is 1 + 1010 + 7 × 2 = 1025 bytes. A cut at 1024 would split the last two-byte
    // character, so that whole character goes and 1023 bytes remain.
    reports->setCustomValue("key 1002",
                            "x" + std::string(1010, 'v') + e + e + e + e + e + e + e); // 1025 bytes
    // Forty lines of about 2002 bytes each, roughly 80 KB together, more than the log's byte
    // capacity.
    for (int i = 0; i < 40; ++i) {
        reports->log(std::string(2000, static_cast<char>('a' + i % 26)) + "|" + std::to_string(i));
    }
    // This 70 KiB line is longer than the whole log. Every earlier line is evicted, and this one
    // is cut to exactly logByteCapacity bytes.
    reports->log(std::string(70 * 1024, 'z'));
    reports->recordFailure("F", "F", {});

    const json report = spooled().at(0);
    const json& keys = report["custom_keys"];
    EXPECT_EQ(keys.size(), SpoolCrashReports::customKeyCapacity);
    EXPECT_EQ(keys["key 1000"], "replaced");
    EXPECT_TRUE(keys.contains("key 1063"));
    EXPECT_FALSE(keys.contains("key 1064"));
    const std::string cutValue = keys["key 1002"];
    EXPECT_EQ(cutValue, "x" + std::string(1010, 'v') + e + e + e + e + e + e);

    // The one line too long for the log is cut to the whole of it; the older lines went first.
    const json& logs = report["logs"];
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].get<std::string>().size(), SpoolCrashReports::logByteCapacity);

    // Adding "after" to a log already full with the cut line pushes that line out, so report G
    // carries only "after".
    reports->log("after");
    reports->recordFailure("G", "G", {});
    // The report is found by name, so the check does not depend on spool order.
    for (const json& later : spooled()) {
        if (later["name"] == "G") {
            EXPECT_EQ(later["logs"], json::parse(R"(["after"])"));
        }
    }
}

TEST_F(SpoolCrashReportsTest, RecordsAndSendsNothingWhileCollectionIsOff) {
    auto reports = client();
    reports->recordFailure("Kept", "Kept", {});
    // Turning collection off after a report was spooled keeps that report, but blocks new reports
    // and any sending.
    reports->setCollectionEnabled(false);
    reports->recordFailure("Dropped", "Dropped", {});
    reports->sendUnsentReports();
    executor.runUntilIdle();
    EXPECT_EQ(spooledNames(), std::vector<std::string>{"Kept"});
    EXPECT_TRUE(poster.requests().empty());

    // A client starts with collection off.
    SpoolCrashReports fresh(options(), worker, poster);
    fresh.recordFailure("Dropped too", "Dropped too", {});
    fresh.sendUnsentReports();
    executor.runUntilIdle();
    EXPECT_EQ(spooledNames(), std::vector<std::string>{"Kept"});
    EXPECT_TRUE(poster.requests().empty());
}

TEST_F(SpoolCrashReportsTest, SendingPostsEachReportAndKeepsWhatTheCollectorMayStillTake) {
    // what names the case in traces; answers is the poster's script, in order; requests is how
    // many posts the round makes; left is the names still spooled afterwards.
    struct Case {
        const char* what;
        std::vector<HttpAnswer> answers;
        std::size_t requests;
        std::vector<std::string> left;
    };
    // Any 2xx answer removes its report. No answer, 503, 429 or 408 stops the round and keeps the
    // failing report and all after it. 400 and 413 drop the report, and the round goes on.
    const std::vector<Case> cases = {
        {"all taken", {{200}, {202}, {204}}, 3, {}},
        {"refused or timed out: the round stops", {{std::nullopt}}, 1, {"A", "B", "C"}},
        {"unavailable after one", {{200}, {503}}, 2, {"B", "C"}},
        {"too many requests", {{429}}, 1, {"A", "B", "C"}},
        {"request time-out", {{200}, {200}, {408}}, 3, {"C"}},
        {"never taken: dropped", {{400}, {413}, {200}}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reports = client();
        // Every case shares the fixture's spool, so whatever the previous case left is cleared
        // first.
        reports->deleteUnsentReports();
        for (const char* name : {"A", "B", "C"}) {
            reports->recordFailure(name, name, {});
            // Gives A, B and C times one millisecond apart.
            now += std::chrono::milliseconds(1);
        }
        // The poster keeps requests across cases, so counts are taken relative to before.
        const auto before = poster.requests().size();
        poster.script(c.answers);
        reports->sendUnsentReports();
        EXPECT_EQ(poster.requests().size(), before) << "uploads run on the worker only";
        executor.runUntilIdle();
        const auto requests = poster.requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        // Whatever the script says, the first post of a round is always the oldest report.
        EXPECT_EQ(json::parse(requests[before].body)["name"], "A") << "oldest first";
        EXPECT_EQ(spooledNames(), c.left);
    }
}

TEST_F(SpoolCrashReportsTest, ARequestCarriesTheStoredReportTheUrlAndTheKey) {
    auto reports = client();
    reports->recordFailure("F", "why", {});
    // The file is read before sending, because a successful post removes it from the spool.
    const std::string stored = *tovi::reporter::readFile(ReportSpool(directory / "spool").reports().at(0));
    reports->sendUnsentReports();
    executor.runUntilIdle();
    const auto requests = poster.requests();
    ASSERT_EQ(requests.size(), 1U);
    // "crash-reports" is joined below the endpoint's own path, as ServiceOptions::url does.
    EXPECT_EQ(requests[0].url, "http://collector.invalid/base/crash-reports");
    EXPECT_EQ(requests[0].body, stored);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The key is the only header sent.
    EXPECT_EQ(requests[0].headers, (Headers{{"X-Api-Key", "secret-api-key"}}));
}

TEST_F(SpoolCrashReportsTest, ReportsOfAnEarlierRunAreSentByTheNext) {
    // The temporary client is destroyed at the end of this statement. Its report stays in the
    // spool for the next client over the same directory.
    client()->recordFailure("From before", "From before", {});
    auto next = client();
    next->sendUnsentReports();
    executor.runUntilIdle();
    ASSERT_EQ(poster.requests().size(), 1U);
    EXPECT_EQ(json::parse(poster.requests()[0].body)["name"], "From before");
    // A successful post removes the report from the spool.
    EXPECT_TRUE(spooled().empty());
}

TEST_F(SpoolCrashReportsTest, WithoutAnEndpointReportsWaitInTheSpool) {
    auto reports = client(false);
    reports->recordFailure("Waiting", "Waiting", {});
    reports->sendUnsentReports();
    executor.runUntilIdle();
    // With no endpoint, sending neither posts anything nor removes anything.
    EXPECT_TRUE(poster.requests().empty());
    EXPECT_EQ(spooledNames(), std::vector<std::string>{"Waiting"});
}

TEST_F(SpoolCrashReportsTest, DeletingRemovesEveryWaitingReportAndLeavesNothingToSend) {
    auto reports = client();
    reports->recordFailure("A", "A", {});
    reports->sendUnsentReports(); // queued, not yet run
    reports->recordFailure("B", "B", {});
    // Deleting before the queued upload runs leaves that upload nothing to post when runUntilIdle
    // executes it, and it also removes B, which was recorded after the send was queued.
    reports->deleteUnsentReports();
    executor.runUntilIdle();
    EXPECT_TRUE(spooled().empty());
    EXPECT_TRUE(poster.requests().empty());
}

TEST_F(SpoolCrashReportsTest, AFullSpoolDropsItsOldestReports) {
    auto reports = client();
    // Two reports more than the capacity evict R0 and R1, the two oldest.
    for (std::size_t i = 0; i < ReportSpool::defaultCapacity + 2; ++i) {
        reports->recordFailure("R" + std::to_string(i), "R", {});
        now += std::chrono::milliseconds(1);
    }
    const auto names = spooledNames();
    ASSERT_EQ(names.size(), ReportSpool::defaultCapacity);
    EXPECT_EQ(names.front(), "R2");
    EXPECT_EQ(names.back(), "R" + std::to_string(ReportSpool::defaultCapacity + 1));
}

TEST_F(SpoolCrashReportsTest, AReportThatCannotBeWrittenCostsNothingAlreadySpooled) {
    auto reports = client();
    // The spool is filled exactly to capacity, so the next report would normally evict the oldest
    // one.
    for (std::size_t i = 0; i < ReportSpool::defaultCapacity; ++i) {
        reports->recordFailure("R" + std::to_string(i), "R", {});
        now += std::chrono::milliseconds(1);
    }
    const auto before = spooled();

    // Files of this process may not grow past a few bytes now, so the next report's write fails part-way.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 16 bytes is far below the size of any report, and the 1000-byte reason makes sure of it.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    reports->recordFailure("Unwritable", std::string(1000, 'x'), {});
    // The limit is restored at once, before any further assertion can end the test with it still
    // in force.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    // The failed report did not evict an older one, even though the spool was full.
    EXPECT_EQ(spooled(), before);
    std::size_t entries = 0;
    // Counting raw directory entries, not ReportSpool::reports, also catches a partial file the
    // listing might skip.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory / "spool")) {
        ++entries;
    }
    EXPECT_EQ(entries, before.size()) << "no half-written file is left behind";
}
