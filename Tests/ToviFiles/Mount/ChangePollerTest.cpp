/*
 * Drives ChangePoller on a manual executor whose clock the test moves by hand. Each pass records
 * the second it started, then advances the clock by passTakes so a pass can be made to last, and
 * duringPass lets a test act from inside a pass.
 */
#include "ToviFiles/Mount/ChangePoller.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovi::dispatch;
using tovi::fileprovider::ChangePoller;

namespace {

struct Poller : ::testing::Test {
    ManualExecutor executor;
    Queue& queue = executor.makeQueue("poller");
    std::vector<std::int64_t> passes; // the virtual time each pass started, in seconds
    Nanoseconds passTakes = 0s;
    std::function<void()> duringPass;

    std::function<void()> pass() {
        return [this] {
            // The clock counts nanoseconds; integer division keeps whole seconds.
            passes.push_back(executor.clock().now() / 1'000'000'000);
            // Moving the clock inside the pass makes the pass take time, so the next interval
            // counts from when it ends.
            executor.clock().advance(passTakes);
            if (duringPass) {
                duringPass();
            }
        };
    }
};

} // namespace

TEST_F(Poller, PassesComeAnIntervalAfterStartThenAfterEachPassEnds) {
    passTakes = 2s;
    ChangePoller poller(queue, 15s, pass());
    poller.start();
    executor.advance(14s);
    EXPECT_TRUE(passes.empty());
    executor.advance(50s);
    // From 0, the first pass comes at 15 and ends at 17, the next at 17 + 15 = 32, ending at 34,
    // then 49; the one after would be 66, past 64.
    EXPECT_EQ(passes, (std::vector<std::int64_t>{15, 32, 49}));
}

TEST_F(Poller, ARequestRunsAPassAtOnceAndRestartsTheInterval) {
    ChangePoller poller(queue, 15s, pass());
    poller.start();
    executor.advance(10s);
    poller.requestPass();
    executor.runReady();
    // The request at 10 runs at once, and the next timed pass waits a full 15 seconds from it: 25,
    // not 15.
    EXPECT_EQ(passes, (std::vector<std::int64_t>{10}));
    executor.advance(14s);
    EXPECT_EQ(passes.size(), 1u);
    executor.advance(1s);
    EXPECT_EQ(passes, (std::vector<std::int64_t>{10, 25}));
}

TEST_F(Poller, RequestsDuringAPassMergeIntoOneMorePass) {
    ChangePoller poller(queue, 0s, pass());
    poller.start();
    duringPass = [&] {
        if (passes.size() == 1) {
            poller.requestPass();
            poller.requestPass();
            poller.requestPass();
        }
    };
    // Three requests made inside the first pass add up to one pass after it, so two in all.
    poller.requestPass();
    poller.requestPass(); // before the first pass started: the same pass
    executor.runUntilIdle();
    EXPECT_EQ(passes.size(), 2u);
}

TEST_F(Poller, AZeroIntervalMeansRequestsOnlyAndStopEndsPasses) {
    ChangePoller poller(queue, 0s, pass());
    poller.start();
    executor.advance(1h);
    EXPECT_TRUE(passes.empty());
    poller.requestPass();
    executor.runReady();
    EXPECT_EQ(passes.size(), 1u);
    poller.stop();
    poller.requestPass();
    executor.runUntilIdle();
    // After stop, a request leads to no pass.
    EXPECT_EQ(passes.size(), 1u);
}
