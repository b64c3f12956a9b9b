/*
 * Drives MeasurementAnalytics through a fixture giving it a temporary directory, a manual executor
 * whose upload queue does the posting, a recording poster with scripted answers and a clock fixed
 * at one instant. Logged events gather into batches of a set size and leave when a batch fills or
 * pending events are sent, and events for different users go in different batches. Batches that
 * fail are kept in a spool under unsent and posted again after pauses that double, a refusal drops
 * them, and the app instance id persists in instanceFile from one client to the next.
 */
#include "ToviReporter/MeasurementAnalytics.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "RecordingPoster.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviReporter/Files.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using nlohmann::json;
using tovi::dispatch::ManualExecutor;
using tovi::reporter::ConsentStatus;
using tovi::reporter::EventParameters;
using tovi::reporter::HttpAnswer;
using tovi::reporter::MeasurementAnalytics;
using tovi::reporter::ReportSpool;
using tovi::reporter::ServiceOptions;
using tovi::reporter::testing::RecordingPoster;
using tovi::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

class MeasurementAnalyticsTest : public ::testing::Test {
protected:
    // Each client starts with consent granted and collection on, so a test only switches off what
    // it checks; withEndpoint false leaves the endpoint unset, and batch is how many events fill a
    // batch. All clients share the fixture's files, poster and worker, so a later client sees what
    // an earlier one left.
    std::unique_ptr<MeasurementAnalytics> client(bool withEndpoint = true, std::size_t batch = 3) {
        ServiceOptions options;
        options.appId = "1:123:android:abc";
        options.sender = "123";
        options.apiKey = "secret-api-key";
        options.bundleId = "now.zentorvik";
        if (withEndpoint) {
            options.endpoint = "http://collector.invalid/";
        }
        options.spool = directory.path();
        auto made = std::make_unique<MeasurementAnalytics>(
            options, instanceFile, unsent, worker, poster, [this] { return now; }, batch);
        made->setAnalyticsStorageConsent(ConsentStatus::granted);
        made->setCollectionEnabled(true);
        return made;
    }

    // The bodies posted so far, after the worker has run.
    std::vector<json> posted() {
        // Running the worker first makes the posts it has queued happen before they are read.
        executor.runUntilIdle();
        std::vector<json> bodies;
        for (const auto& request : poster.requests()) {
            bodies.push_back(json::parse(request.body));
        }
        return bodies;
    }

    // The events of every spooled batch, oldest first.
    std::vector<std::string> spooled() const {
        std::vector<std::string> all;
        for (const auto& batch : ReportSpool(unsent).reports()) {
            for (auto& name : names(json::parse(*tovi::reporter::readFile(batch)))) {
                all.push_back(std::move(name));
            }
        }
        return all;
    }

    static std::vector<std::string> names(const json& body) {
        std::vector<std::string> result;
        for (const auto& event : body["events"]) {
            result.push_back(event["name"]);
        }
        return result;
    }

    TemporaryDirectory directory;
    std::filesystem::path instanceFile = directory / "state" / "analytics-instance";
    std::filesystem::path unsent = directory / "state" / "analytics";
    ManualExecutor executor;
    tovi::dispatch::Queue& worker = executor.makeQueue("upload");
    RecordingPoster poster;
    std::chrono::system_clock::time_point now{std::chrono::microseconds(1714566600250123)};
};

} // namespace

TEST_F(MeasurementAnalyticsTest, PostsABatchInTheMeasurementProtocolShape) {
    auto analytics = client();
    analytics->setUserId("user-7");
    analytics->logEvent("share", EventParameters{{"kind", std::string("photo")},
                                                 {"big", std::numeric_limits<std::int64_t>::max()},
                                                 {"small", std::numeric_limits<std::int64_t>::min()}});
    analytics->logEvent("screen_view", EventParameters{{"screen_name", std::string("Home")},
                                                       {"screen_class", std::string("Tovi")}});
    // Two events with a batch of three: nothing leaves until sendPendingEvents.
    EXPECT_TRUE(posted().empty()) << "the batch is not full yet";
    analytics->sendPendingEvents();
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1U);
    const json& body = bodies[0];
    EXPECT_EQ(body["user_id"], "user-7");
    EXPECT_EQ(body["consent"], json::parse(R"({"analytics_storage":"granted"})"));
    EXPECT_EQ(body["app_id"], "1:123:android:abc");
    EXPECT_EQ(body["sender_id"], "123");
    EXPECT_EQ(body["bundle_id"], "now.zentorvik");
    // options.project was never set, so no project id is sent.
    EXPECT_FALSE(body.contains("project_id"));
    // The id changes with a reset, so only its length is checked here.
    EXPECT_EQ(body["app_instance_id"].get<std::string>().size(), 32U);
    EXPECT_EQ(body["events"], json::parse(R"([
        {"name":"share","params":{"kind":"photo","big":9223372036854775807,"small":-9223372036854775808},
         "timestamp_micros":1714566600250123},
        {"name":"screen_view","params":{"screen_name":"Home","screen_class":"Tovi"},
         "timestamp_micros":1714566600250123}])"));
    // Integers stay exact on the wire, not rounded through a double.
    EXPECT_NE(poster.requests()[0].body.find("9223372036854775807"), std::string::npos);
    EXPECT_EQ(poster.requests()[0].url, "http://collector.invalid/events");
    // The api key must not appear anywhere in the body.
    EXPECT_EQ(poster.requests()[0].body.find("secret-api-key"), std::string::npos);

    analytics->sendPendingEvents();
    EXPECT_EQ(posted().size(), 1U) << "nothing pending, nothing posted";
}

TEST_F(MeasurementAnalyticsTest, AFullBatchLeavesAtOnce) {
    auto analytics = client(true, 3);
    // With a batch of three, "c" fills the first batch, which is posted without sendPendingEvents;
    // "d" waits.
    for (const char* name : {"a", "b", "c", "d"}) {
        analytics->logEvent(name, {});
    }
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(names(bodies[0]), (std::vector<std::string>{"a", "b", "c"}));
    analytics->sendPendingEvents();
    bodies = posted();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(names(bodies[1]), (std::vector<std::string>{"d"}));
}

TEST_F(MeasurementAnalyticsTest, LogsNothingWhileCollectionIsOffAndDropsWhatWaitsWhenItIsTurnedOff) {
    auto analytics = client();
    // "before-off" is dropped when collection goes off and "while-off" is never kept, so only
    // "after-on" is posted.
    analytics->logEvent("before-off", {});
    analytics->setAnalyticsStorageConsent(ConsentStatus::denied);
    analytics->setCollectionEnabled(false);
    analytics->logEvent("while-off", {});
    analytics->sendPendingEvents();
    EXPECT_TRUE(posted().empty());

    analytics->setAnalyticsStorageConsent(ConsentStatus::granted);
    analytics->setCollectionEnabled(true);
    analytics->logEvent("after-on", {});
    analytics->sendPendingEvents();
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(names(bodies[0]), std::vector<std::string>{"after-on"});
}

TEST_F(MeasurementAnalyticsTest, EventsGoUnderTheUserTheyWereLoggedFor) {
    // A batch of ten never fills here, so only sendPendingEvents posts; switching back to "first"
    // still starts a new batch, and "second", with no events, gives none.
    auto analytics = client(true, 10);
    analytics->setUserId("first");
    analytics->logEvent("by-first", {});
    analytics->logEvent("by-first-too", {});
    analytics->setUserId(std::nullopt);
    analytics->logEvent("by-nobody", {});
    analytics->setUserId("second");
    analytics->setUserId("first");
    analytics->logEvent("by-first-again", {});
    EXPECT_TRUE(posted().empty()) << "a change of user sends nothing by itself";
    analytics->sendPendingEvents();
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 3U);
    EXPECT_EQ(bodies[0]["user_id"], "first");
    EXPECT_EQ(names(bodies[0]), (std::vector<std::string>{"by-first", "by-first-too"}));
    // No user gives a body without a user_id key, not an empty one.
    EXPECT_FALSE(bodies[1].contains("user_id"));
    EXPECT_EQ(names(bodies[1]), std::vector<std::string>{"by-nobody"});
    EXPECT_EQ(bodies[2]["user_id"], "first");
    EXPECT_EQ(names(bodies[2]), std::vector<std::string>{"by-first-again"});
}

TEST_F(MeasurementAnalyticsTest, TheAppInstanceLastsAcrossRunsUntilReset) {
    // Clients built one after another share instanceFile and so send the same id; a reset drops
    // the pending event and makes a new id, which the next client then reads.
    auto sendOne = [this](MeasurementAnalytics& analytics) {
        analytics.logEvent("e", {});
        analytics.sendPendingEvents();
        return posted().back()["app_instance_id"].get<std::string>();
    };
    const std::string first = sendOne(*client());
    EXPECT_EQ(sendOne(*client()), first);

    auto analytics = client();
    analytics->logEvent("dropped-by-reset", {});
    analytics->resetAnalyticsData();
    const std::string afterReset = sendOne(*analytics);
    EXPECT_NE(afterReset, first);
    EXPECT_EQ(names(posted().back()), std::vector<std::string>{"e"});
    EXPECT_EQ(sendOne(*client()), afterReset);
}

TEST_F(MeasurementAnalyticsTest, WithoutAnEndpointNothingIsPostedOrKept) {
    auto analytics = client(false);
    analytics->logEvent("nowhere", {});
    analytics->sendPendingEvents();
    EXPECT_TRUE(posted().empty());
    // With nowhere to post, not even the instance file is written.
    EXPECT_FALSE(std::filesystem::exists(instanceFile));
}

TEST_F(MeasurementAnalyticsTest, AFailedBatchIsPostedAgainAfterAGrowingPauseAndOnlyOnceTaken) {
    auto analytics = client(true, 2);
    // 503, no answer at all, 429, then taken.
    poster.script({HttpAnswer{503}, HttpAnswer{}, HttpAnswer{429}});
    analytics->logEvent("a", {});
    analytics->logEvent("b", {});
    // The first post of a and b gets the 503 and starts a pause of one second.
    executor.runReady();
    ASSERT_EQ(poster.requests().size(), 1U);

    // A batch logged during the pause waits for it too rather than knocking at a failing collector.
    analytics->logEvent("c", {});
    analytics->logEvent("d", {});
    executor.runReady();
    EXPECT_EQ(poster.requests().size(), 1U);

    // Each pair moves the clock, then gives the request count: retries at 1000 ms and 3000 ms
    // after pauses of 1 and 2 seconds, then after 4 more seconds, at 7000 ms, the fourth try of a
    // and b is taken and c and d go straight after, so 3 becomes 5.
    const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> retries = {
        {999ms, 1}, {1ms, 2}, {1999ms, 2}, {1ms, 3}, {3999ms, 3}, {1ms, 5}};
    for (const auto& [step, requests] : retries) {
        executor.advance(step);
        EXPECT_EQ(poster.requests().size(), requests) << "after " << step.count() << " ms more";
    }
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 5U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bodies[i], bodies[0]) << "the same batch each time";
    }
    EXPECT_EQ(names(bodies[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(bodies[4]), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(spooled().empty());

    // Success starts the pauses over.
    poster.script({HttpAnswer{500}});
    // Request 6 posts e and f and gets 500; its retry comes after 1000 ms, the first pause again,
    // not 8000 ms.
    analytics->logEvent("e", {});
    analytics->logEvent("f", {});
    executor.runReady();
    executor.advance(999ms);
    EXPECT_EQ(poster.requests().size(), 6U);
    executor.advance(1ms);
    EXPECT_EQ(poster.requests().size(), 7U);
}

TEST_F(MeasurementAnalyticsTest, ARefusedBatchIsDroppedAndTheRestStillGo) {
    // A batch of one, so each event is its own post: the 400 drops "refused" for good and "taken"
    // follows without a pause.
    auto analytics = client(true, 1);
    poster.script({HttpAnswer{400}});
    analytics->logEvent("refused", {});
    analytics->logEvent("taken", {});
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(names(bodies[1]), std::vector<std::string>{"taken"});
    EXPECT_TRUE(spooled().empty());
}

TEST_F(MeasurementAnalyticsTest, WhatIsUnsentAtTheEndIsPostedByTheNextRunThatCollects) {
    {
        auto analytics = client(true, 2);
        poster.script(std::vector<HttpAnswer>(10, HttpAnswer{503}));
        for (const char* name : {"a", "b", "c"}) {
            analytics->logEvent(name, {});
        }
        // "c" closes into its own batch behind the pause, so when this client is destroyed a and
        // b, then c, are all in the spool.
        analytics->sendPendingEvents();
        executor.runReady();
        // The process ends here, in a pause.
    }
    ManualExecutor nextRun;
    RecordingPoster nextPoster;
    ServiceOptions options;
    options.endpoint = "http://collector.invalid/";
    EXPECT_EQ(spooled(), (std::vector<std::string>{"a", "b", "c"}));
    // The next run shares only the files: a new executor and poster, options with just an
    // endpoint, the default batch size, and no consent set.
    MeasurementAnalytics analytics(options, instanceFile, unsent, nextRun.makeQueue("upload"), nextPoster);
    nextRun.runUntilIdle();
    EXPECT_TRUE(nextPoster.requests().empty()) << "nothing leaves before collection is on";
    analytics.setCollectionEnabled(true);
    nextRun.runUntilIdle();
    const auto requests = nextPoster.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The spool keeps the batches as they were made.
    EXPECT_EQ(names(json::parse(requests[0].body)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(json::parse(requests[1].body)), std::vector<std::string>{"c"});
    EXPECT_TRUE(spooled().empty());
}

TEST_F(MeasurementAnalyticsTest, WithdrawnConsentOrAResetDeletesWhatIsUnsent) {
    const std::vector<std::pair<const char*, std::function<void(MeasurementAnalytics&)>>> cases = {
        {"consent withdrawn", [](MeasurementAnalytics& a) { a.setCollectionEnabled(false); }},
        {"reset", [](MeasurementAnalytics& a) { a.resetAnalyticsData(); }},
    };
    for (const auto& [what, drop] : cases) {
        SCOPED_TRACE(what);
        // A batch of one and one 503: "kept" fails and starts a pause, and "kept-too" waits behind
        // it, so both are spooled.
        auto analytics = client(true, 1);
        poster.script({HttpAnswer{503}});
        analytics->logEvent("kept", {});
        analytics->logEvent("kept-too", {});
        executor.runReady();
        ASSERT_EQ(spooled().size(), 2U);
        drop(*analytics);
        EXPECT_TRUE(spooled().empty());
        // The poster's count carries over from the earlier case, so only growth is checked.
        const auto before = poster.requests().size();
        executor.runUntilIdle();
        EXPECT_EQ(poster.requests().size(), before) << "the pause ends with nothing left to post";
    }
}

TEST_F(MeasurementAnalyticsTest, TheSpoolKeepsTheNewestEventsWithinItsBounds) {
    const std::string large(300 * 1024, 'x');
    struct Case {
        const char* what;
        std::size_t batch;
        std::size_t events;
        std::string parameter;
        std::size_t kept; // the newest this many events
    };
    const std::vector<Case> cases = {
        // Two whole batches too many.
        {"by events", 25, MeasurementAnalytics::unsentBounds.items + 50, "",
         MeasurementAnalytics::unsentBounds.items},
        {"by bytes", 1, 40, large, 27}, // 8 MiB hold 27 events of 300 KiB and their wrapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(unsent);
        auto analytics = client(true, c.batch);
        // The single scripted answer is no status, so once the first post fails the client pauses
        // and the later events pile up unsent.
        poster.script(std::vector<HttpAnswer>(1, HttpAnswer{}));
        analytics->logEvent("first", {{"p", c.parameter}});
        executor.runReady(); // now in a pause: nothing more is posted
        for (std::size_t i = 1; i < c.events; ++i) {
            analytics->logEvent(std::to_string(i), {{"p", c.parameter}});
        }
        analytics->sendPendingEvents();
        const auto kept = spooled();
        ASSERT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept.back(), std::to_string(c.events - 1));
        // In the by-events case events minus kept is 50, so "50" is the oldest kept and "first" to
        // "49" are gone; by bytes, 28 events of 300 KiB would need 8400 KiB, more than the 8192
        // KiB of 8 MiB.
        EXPECT_EQ(kept.front(), std::to_string(c.events - c.kept));
        std::uintmax_t bytes = 0;
        for (const auto& batch : ReportSpool(unsent).reports()) {
            bytes += std::filesystem::file_size(batch);
        }
        EXPECT_LE(bytes, MeasurementAnalytics::unsentBounds.bytes);
        // Destroying the client before running the worker lets the next case start with an empty
        // queue.
        analytics.reset();
        executor.runUntilIdle();
    }
}

TEST_F(MeasurementAnalyticsTest, ASpooledFileLargerThanTheSpoolMayHoldIsDroppedNotPosted) {
    ReportSpool(unsent).create();
    // Its one event name alone is unsentBounds.bytes long, so with its wrapping the file is larger
    // than the whole spool may hold.
    const auto planted = unsent / "0000000000000001-000000-00000000.json";
    {
        std::ofstream out(planted);
        out << R"({"events":[{"name":")" << std::string(MeasurementAnalytics::unsentBounds.bytes, 'x')
            << R"("}]})";
    }
    auto analytics = client();
    // Lets the new client's queued start-up work run while the planted file is in the spool.
    executor.runReady();
    analytics->logEvent("real", {});
    analytics->sendPendingEvents();
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(names(bodies[0]), std::vector<std::string>{"real"});
    // The oversized file is removed without ever being posted.
    EXPECT_FALSE(std::filesystem::exists(planted));
}
