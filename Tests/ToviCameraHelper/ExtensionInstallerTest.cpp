/*
 * Tests the extension installer by answering its manager requests by hand on a manual executor.
 * Each Installing fixture builds the installer around the manager, one queue, a camera-shows
 * predicate and two recorders, one for status words with their exit status and one for said lines,
 * and runs it at once. The manager therefore already holds the submitted request and its delegate
 * when a test body begins. Tests queue delegate events with report, run the executor, and compare
 * what was recorded; the last test checks cameraShows' polling against a manual clock.
 */
#include "ToviCameraHelper/ExtensionInstaller.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>

using tovi::camera::ExtensionInstaller;
using tovi::dispatch::ManualExecutor;
using namespace tovi::systemextensions;

namespace {

// A manager whose request the test answers by hand, on the request's queue.
class FakeManager final : public ExtensionManager {
public:
    // Records the request without sending it, keeping the queue and delegate so report can later
    // answer on the queue the installer named; activate and properties share these fields, so only
    // the latest request can be answered.
    void activate(const std::string& identifier, tovi::dispatch::Queue& queue,
                  RequestDelegate delegate) override {
        submitted = "activate " + identifier;
        queue_ = &queue;
        delegate_ = std::move(delegate);
    }
    void properties(const std::string& identifier, tovi::dispatch::Queue& queue,
                    RequestDelegate delegate) override {
        submitted = "properties " + identifier;
        queue_ = &queue;
        delegate_ = std::move(delegate);
    }
    // Posts the event instead of calling it, so the delegate hears nothing until the executor
    // runs; it needs a prior activate or properties call, which sets queue_.
    void report(std::function<void(RequestDelegate&)> event) {
        queue_->async([this, event] { event(delegate_); });
    }

    std::string submitted;
    // Public so a test can call the delegate directly, as the replacement test does with
    // replacing.
    RequestDelegate delegate_;

private:
    tovi::dispatch::Queue* queue_ = nullptr;
};

// Members are built in declaration order, so the executor, queue, manager and recorders exist
// before installer's constructor captures them; declaring installer earlier would hand it unbuilt
// objects.
struct Installing {
    ManualExecutor executor;
    tovi::dispatch::Queue& queue = executor.makeQueue("main");
    FakeManager manager;
    std::vector<std::pair<std::string, int>> answers;
    std::vector<std::string> said;
    // Read through the lambda each time the installer asks, so a test may change it after
    // construction as long as the executor has not yet delivered the answer.
    bool shows = true;
    ExtensionInstaller installer;

    explicit Installing(ExtensionInstaller::Command command,
                        ExtensionInstaller::Bundled bundled = {"now.zentorvik.camera.extension", "7", "1.2"})
        : installer(
              command, std::move(bundled), manager, queue, [this] { return shows; },
              [this](std::string_view word, int status) { answers.emplace_back(word, status); },
              [this](const std::string& line) { said.push_back(line); }) {
        // Running here means the manager's submitted text and delegate are set before the test
        // body starts.
        installer.run();
    }
};

// Installed properties for the bundled identifier; with the fixture's default bundle, version "7"
// and short version "1.2" are the matching pair, and the last three flags are enabled, awaiting
// and uninstalling.
ExtensionProperties installed(std::string version, std::string shortVersion, bool enabled,
                              bool awaiting = false, bool uninstalling = false) {
    return {"now.zentorvik.camera.extension",
            std::move(version),
            std::move(shortVersion),
            enabled,
            awaiting,
            uninstalling};
}

} // namespace

TEST(ExtensionInstaller, DecidesTheStatusWordFromTheInstalledVersions) {
    struct Case {
        const char* what;
        std::vector<ExtensionProperties> properties;
        bool shows;
        std::string word;
    };
    // Both versions must match and be enabled for "ready" (or "restart" when no camera shows); one
    // matching entry beside an old one is enough, uninstalling or disabled without awaiting reads
    // "missing", and disabled while awaiting reads "approval".
    const Case cases[] = {
        {"the bundled version enabled, camera shows", {installed("7", "1.2", true)}, true, "ready"},
        {"the bundled version enabled, no camera", {installed("7", "1.2", true)}, false, "restart"},
        {"another version enabled", {installed("6", "1.1", true)}, true, "outdated"},
        {"only the short version differs", {installed("7", "1.3", true)}, true, "outdated"},
        {"an old one enabled beside the bundled one",
         {installed("6", "1.1", true), installed("7", "1.2", true)},
         true,
         "ready"},
        {"the bundled one uninstalling", {installed("7", "1.2", true, false, true)}, true, "missing"},
        {"turned off by the user", {installed("7", "1.2", false, true)}, true, "approval"},
        {"disabled, not awaiting", {installed("7", "1.2", false)}, true, "missing"},
        {"nothing installed", {}, true, "missing"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        Installing run(ExtensionInstaller::Command::status);
        // Set after run() already ran, which still counts because the word is only decided when
        // the executor delivers foundProperties.
        run.shows = entry.shows;
        EXPECT_EQ(run.manager.submitted, "properties now.zentorvik.camera.extension");
        run.manager.report([&](RequestDelegate& delegate) { delegate.foundProperties(entry.properties); });
        run.executor.runReady();
        EXPECT_EQ(run.answers, (std::vector<std::pair<std::string, int>>{{entry.word, 0}}));
    }
}

// With neither bundled version readable, an enabled installed entry cannot be matched, so it is
// outdated rather than ready.
TEST(ExtensionInstaller, AnUnreadableBundleMakesAnInstalledOneOutdated) {
    Installing run(ExtensionInstaller::Command::status,
                   {"now.zentorvik.camera.extension", std::nullopt, std::nullopt});
    run.manager.report(
        [](RequestDelegate& delegate) { delegate.foundProperties({installed("", "", true)}); });
    run.executor.runReady();
    EXPECT_EQ(run.answers, (std::vector<std::pair<std::string, int>>{{"outdated", 0}}));
}

TEST(ExtensionInstaller, AnswersTheInstallsEventsOnceEach) {
    using Answers = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char* what;
        ExtensionInstaller::Command command;
        std::function<void(RequestDelegate&)> event;
        Answers answers;
        std::vector<std::string> said;
    };
    // An error in the manager's own domain keeps its code in the word, "failed -5"; an error from
    // another domain is reported as "failed 1"; a failed status request answers "missing" with
    // status 1.
    const ExtensionError ours{std::string(managerErrorDomain), -5, "The session bus did not answer."};
    const ExtensionError theirs{"org.freedesktop.DBus.Error.AccessDenied", -13, "Access denied."};
    const Case cases[] = {
        {"approval",
         ExtensionInstaller::Command::install,
         [](RequestDelegate& d) { d.needsUserApproval(); },
         {{"approval", 0}},
         {}},
        {"completed",
         ExtensionInstaller::Command::install,
         [](RequestDelegate& d) { d.finished(RequestResult::completed); },
         {{"ready", 0}},
         {}},
        {"after a restart",
         ExtensionInstaller::Command::install,
         [](RequestDelegate& d) { d.finished(RequestResult::willCompleteAfterReboot); },
         {{"approval", 0}},
         {}},
        {"our failure",
         ExtensionInstaller::Command::install,
         [&](RequestDelegate& d) { d.failed(ours); },
         {{"failed -5", 1}},
         {"Tovi Camera: The session bus did not answer."}},
        {"a bus failure",
         ExtensionInstaller::Command::install,
         [&](RequestDelegate& d) { d.failed(theirs); },
         {{"failed 1", 1}},
         {"Tovi Camera: Access denied."}},
        {"status failed",
         ExtensionInstaller::Command::status,
         [&](RequestDelegate& d) { d.failed(ours); },
         {{"missing", 1}},
         {"Tovi Camera: The session bus did not answer."}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        Installing run(entry.command);
        // The second report and runUntilIdle, which also lets the time-out fire, must leave
        // exactly one answer per case.
        run.manager.report(entry.event);
        // A late second event and the time-out change nothing.
        run.manager.report([](RequestDelegate& d) { d.finished(RequestResult::completed); });
        run.executor.runUntilIdle();
        EXPECT_EQ(run.answers, entry.answers);
        EXPECT_EQ(run.said, entry.said);
    }
}

TEST(ExtensionInstaller, ReplacesAnOlderVersionAndTimesOutAfterAMinute) {
    Installing run(ExtensionInstaller::Command::install);
    EXPECT_EQ(run.manager.submitted, "activate now.zentorvik.camera.extension");
    // A request to swap an installed older version for the bundled one is answered with replace.
    EXPECT_EQ(run.manager.delegate_.replacing(installed("6", "1.1", true), installed("7", "1.2", true)),
              ReplacementAction::replace);
    // The time-out is one minute: at 59 999 ms nothing is answered, and the final millisecond
    // gives "missing" with status 1.
    run.executor.advance(std::chrono::milliseconds(59'999));
    EXPECT_TRUE(run.answers.empty());
    run.executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(run.answers, (std::vector<std::pair<std::string, int>>{{"missing", 1}}));
}

// cameraShows looks, sleeps through the given function and looks again; a predicate that stays
// false is looked at six times across exactly 1.5 s of clock time.
TEST(ExtensionInstaller, TheCameraShowsWithinOneAndAHalfSeconds) {
    tovi::dispatch::ManualClock clock;
    const auto sleep = [&](tovi::dispatch::Nanoseconds step) { clock.advance(step); };
    int looks = 0;
    EXPECT_FALSE(ExtensionInstaller::cameraShows([&] { return ++looks > 100; }, clock, sleep));
    EXPECT_EQ(looks, 6);
    EXPECT_EQ(clock.now(), 1'500'000'000);
    looks = 0;
    // The clock is not reset, so the second call starts at 1.5 s and still gets its sixth look,
    // which returns true.
    EXPECT_TRUE(ExtensionInstaller::cameraShows([&] { return ++looks == 6; }, clock, sleep));
}
