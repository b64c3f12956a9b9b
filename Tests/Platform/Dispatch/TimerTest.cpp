/*
 * Checks Timer, which calls a handler on its queue first after a delay and then on a fixed grid of
 * intervals, with a leeway for how late each firing may run. Most tests drive it on a
 * ManualExecutor, so firing times are exact nanosecond values read from the queue's clock. The
 * last test runs it on a SerialQueue thread to show it fires on its queue until cancelled.
 */
#include "Platform/Dispatch/Timer.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace tovi::dispatch;

namespace {

std::int64_t ms(std::int64_t value) {
    // Converts milliseconds into the nanosecond values the clock reports; for example, ms(50) is
    // 50,000,000.
    return value * 1'000'000;
}

struct TimerOnManualTime : ::testing::Test {
    ManualExecutor executor;
    Queue& queue = executor.makeQueue("now.zentorvik.test");
    std::vector<std::int64_t> firings;

    std::function<void()> record() {
        // Each firing records the clock at the moment the handler runs.
        return [this] { firings.push_back(queue.clock().now()); };
    }
};

} // namespace

TEST_F(TimerOnManualTime, FiresFirstAfterItsDelayThenEveryInterval) {
    Timer timer(queue, 50ms, 50ms, 10ms, record());
    executor.advance(49ms);
    EXPECT_TRUE(firings.empty());
    // 49 + 151 = 200 ms, so the firings at 50, 100, 150 and 200 all happen; the one at 200 counts
    // because its deadline equals the clock.
    executor.advance(151ms);
    EXPECT_EQ(firings, (std::vector<std::int64_t>{ms(50), ms(100), ms(150), ms(200)}));
}

TEST_F(TimerOnManualTime, FirstDeadlineNowFiresAtOnce) {
    Timer timer(queue, 0ms, 1000ms / 30, 2ms, record());
    executor.runReady();
    EXPECT_EQ(firings, (std::vector<std::int64_t>{0}));
}

TEST_F(TimerOnManualTime, LateFiringsWithinLeewayDoNotDrift) {
    // allLeeway makes the executor run each piece as late as its leeway allows, here 10 ms.
    executor.setLateness(ManualExecutor::Lateness::allLeeway);
    Timer timer(queue, 50ms, 50ms, 10ms, record());
    // The next firing would run at 210 ms, past the 200 ms reached, so only three happen.
    executor.advance(200ms);
    // Each firing is 10 ms late, but the grid stays at multiples of 50 ms.
    EXPECT_EQ(firings, (std::vector<std::int64_t>{ms(60), ms(110), ms(160)}));
}

TEST_F(TimerOnManualTime, MissedFiringsMergeIntoOne) {
    Timer timer(queue, 10ms, 10ms, 0ms, [this] {
        firings.push_back(queue.clock().now());
        if (firings.size() == 1) {
            // Moving the clock directly from inside the handler, not through the executor, makes
            // the handler appear to take that long.
            executor.clock().advance(35ms); // the handler took 35 ms
        }
    });
    executor.advance(60ms);
    // The first firing ended at 45 ms; 20, 30 and 40 are gone, the grid goes on at 50 and 60.
    EXPECT_EQ(firings, (std::vector<std::int64_t>{ms(10), ms(50), ms(60)}));
}

TEST_F(TimerOnManualTime, CancelStopsFurtherFirings) {
    auto timer = std::make_unique<Timer>(queue, 10ms, 10ms, 0ms, record());
    // By 25 ms it has fired at 10 and 20.
    executor.advance(25ms);
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    executor.advance(100ms);
    EXPECT_EQ(firings.size(), 2u);
}

TEST_F(TimerOnManualTime, CancelFromItsOwnHandlerStopsIt) {
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(queue, 10ms, 10ms, 0ms, [&] {
        firings.push_back(queue.clock().now());
        // The captured pointer is already set when the handler first runs, because nothing runs
        // until advance is called.
        timer->cancel();
    });
    executor.advance(100ms);
    EXPECT_EQ(firings.size(), 1u);
}

TEST_F(TimerOnManualTime, DestroyingTheTimerStopsIt) {
    {
        Timer timer(queue, 10ms, 10ms, 0ms, record());
        executor.advance(10ms);
    }
    executor.advance(100ms);
    EXPECT_EQ(firings.size(), 1u);
}

TEST_F(TimerOnManualTime, ZeroIntervalFiresOnce) {
    // An interval of zero means no repeat: there is one firing, at 5 s.
    Timer timer(queue, 5s, 0ms, 0ms, record());
    executor.advance(60s);
    EXPECT_EQ(firings, (std::vector<std::int64_t>{ms(5000)}));
}

TEST(TimerOnARealQueue, RepeatsOnItsQueueUntilCancelled) {
    SerialQueue queue("q");
    std::promise<void> thirdFiring;
    int count = 0;
    bool onQueue = true;
    std::unique_ptr<Timer> timer;
    // The timer is created, and later cancelled, on the queue's own thread, the same thread its
    // handler runs on.
    queue.sync([&] {
        timer = std::make_unique<Timer>(queue, 1ms, 1ms, 0ms, [&] {
            onQueue = onQueue && queue.isCurrent();
            if (++count == 3) {
                timer->cancel();
                thirdFiring.set_value();
            }
        });
    });
    thirdFiring.get_future().wait();
    // This waits out anything the queue still held after the cancel, so the count is final.
    queue.sync([] {});
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(onQueue);
}
