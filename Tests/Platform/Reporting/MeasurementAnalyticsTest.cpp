/*
 * Tests MeasurementAnalytics by recording its uploads instead of sending them. Events are logged
 * on the test thread, uploads are queued on the executor's "upload" queue, and posted() runs that
 * queue until idle before parsing every recorded request body as JSON. client() builds a client
 * with fixed service options, a spool in a temporary directory, an instance file and a frozen
 * clock, then grants storage consent and turns collection on, so each test starts with logging
 * enabled. The tests cover the posted body's shape, batching by size and by user, opting out, the
 * lasting instance id and a client with no endpoint.
 */
#include "Platform/Reporting/MeasurementAnalytics.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Reporting/Files.hpp"
#include "RecordingPoster.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <limits>

using nlohmann::json;
using tovi::dispatch::ManualExecutor;
using tovi::reporting::ConsentStatus;
using tovi::reporting::EventParameters;
using tovi::reporting::MeasurementAnalytics;
using tovi::reporting::ServiceOptions;
using tovi::reporting::testing::RecordingPoster;
using tovi::testing::TemporaryDirectory;

namespace {

class MeasurementAnalyticsTest : public ::testing::Test {
protected:
    // batch is how many pending events cause a post without sendPendingEvents: with 3, the fourth
    // of a, b, c, d waits.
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
            options, instanceFile, worker, poster, [this] { return now; }, batch);
        made->setAnalyticsStorageConsent(ConsentStatus::granted);
        made->setCollectionEnabled(true);
        return made;
    }

    // The bodies posted so far, after the worker has run.
    std::vector<json> posted() {
        // The client only queues its uploads, so the poster records nothing until the manual
        // executor runs them.
        executor.runUntilIdle();
        std::vector<json> bodies;
        for (const auto& request : poster.requests()) {
            // The recorder keeps every request since the fixture was made, so a later call also
            // returns bodies already seen.
            bodies.push_back(json::parse(request.body));
        }
        return bodies;
    }

    static std::vector<std::string> names(const json& body) {
        std::vector<std::string> result;
        for (const auto& event : body["events"]) {
            result.push_back(event["name"]);
        }
        return result;
    }

    TemporaryDirectory directory;
    // All clients made in one test share this file, which is how separate clients come to report
    // the same app_instance_id.
    std::filesystem::path instanceFile = directory / "state" / "analytics-instance";
    ManualExecutor executor;
    tovi::dispatch::Queue& worker = executor.makeQueue("upload");
    RecordingPoster poster;
    // Microseconds since the epoch, which reach the body unchanged as timestamp_micros.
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
    // Two events under a batch of 3 stay pending.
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
    // No project id is set in the options, so the key is left out instead of being sent empty.
    EXPECT_FALSE(body.contains("project_id"));
    // Only the length of the generated id is checked; its value differs between runs.
    EXPECT_EQ(body["app_instance_id"].get<std::string>().size(), 32U);
    EXPECT_EQ(body["events"], json::parse(R"([
        {"name":"share","params":{"kind":"photo","big":9223372036854775807,"small":-9223372036854775808},
         "timestamp_micros":1714566600250123},
        {"name":"screen_view","params":{"screen_name":"Home","screen_class":"Tovi"},
         "timestamp_micros":1714566600250123}])"));
    // Integers stay exact on the wire, not rounded through a double.
    EXPECT_NE(poster.requests()[0].body.find("9223372036854775807"), std::string::npos);
    EXPECT_EQ(poster.requests()[0].url, "http://collector.invalid/events");
    EXPECT_EQ(poster.requests()[0].body.find("secret-api-key"), std::string::npos);

    analytics->sendPendingEvents();
    // posted() still counts the first request, so a size of 1 means no second post was made.
    EXPECT_EQ(posted().size(), 1U) << "nothing pending, nothing posted";
}

TEST_F(MeasurementAnalyticsTest, AFullBatchLeavesAtOnce) {
    auto analytics = client(true, 3);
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
    analytics->logEvent("before-off", {});
    // Turning collection off also drops "before-off", which was still pending; "while-off" is
    // never queued.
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
    // A batch of 10 is never reached, so only the changes of user and the final send split the
    // events.
    auto analytics = client(true, 10);
    analytics->setUserId("first");
    analytics->logEvent("by-first", {});
    analytics->logEvent("by-first-too", {});
    analytics->setUserId(std::nullopt);
    analytics->logEvent("by-nobody", {});
    analytics->setUserId("second");
    // Switching to "second" and back with nothing logged makes no body for "second", yet
    // "by-first-again" still goes apart from the first user's earlier events.
    analytics->setUserId("first");
    analytics->logEvent("by-first-again", {});
    EXPECT_TRUE(posted().empty()) << "a change of user sends nothing by itself";
    analytics->sendPendingEvents();
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), 3U);
    EXPECT_EQ(bodies[0]["user_id"], "first");
    EXPECT_EQ(names(bodies[0]), (std::vector<std::string>{"by-first", "by-first-too"}));
    // With the user id cleared, the key is missing from the body rather than null.
    EXPECT_FALSE(bodies[1].contains("user_id"));
    EXPECT_EQ(names(bodies[1]), std::vector<std::string>{"by-nobody"});
    EXPECT_EQ(bodies[2]["user_id"], "first");
    EXPECT_EQ(names(bodies[2]), std::vector<std::string>{"by-first-again"});
}

TEST_F(MeasurementAnalyticsTest, TheAppInstanceLastsAcrossRunsUntilReset) {
    auto sendOne = [this](MeasurementAnalytics& analytics) {
        analytics.logEvent("e", {});
        analytics.sendPendingEvents();
        // back() is the newest body, because posted() returns every request made so far in the
        // test.
        return posted().back()["app_instance_id"].get<std::string>();
    };
    // Each client() builds a fresh client on the same instance file, standing in for a new run.
    const std::string first = sendOne(*client());
    EXPECT_EQ(sendOne(*client()), first);

    auto analytics = client();
    analytics->logEvent("dropped-by-reset", {});
    // Resetting drops the pending event and gives a new instance id, so the next post holds only
    // "e".
    analytics->resetAnalyticsData();
    const std::string afterReset = sendOne(*analytics);
    EXPECT_NE(afterReset, first);
    EXPECT_EQ(names(posted().back()), std::vector<std::string>{"e"});
    // A client made after the reset reads the new id back from the file.
    EXPECT_EQ(sendOne(*client()), afterReset);
}

TEST_F(MeasurementAnalyticsTest, WithoutAnEndpointNothingIsPostedOrKept) {
    auto analytics = client(false);
    analytics->logEvent("nowhere", {});
    analytics->sendPendingEvents();
    EXPECT_TRUE(posted().empty());
    // With no endpoint the client doesn't even create the instance file.
    EXPECT_FALSE(std::filesystem::exists(instanceFile));
}
