/*
 * Checks a ManualExecutor, whose clock moves only when the test moves it. Work from all its queues
 * runs by deadline, then by order of submission. runReady runs only what is due now, advance runs
 * everything whose deadline it passes, and runUntilIdle keeps moving to the next deadline until
 * nothing is pending.
 */
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tovi::dispatch::ManualExecutor;

TEST(ManualExecutor, RunsWorkInOrderOfDeadlineThenSubmission) {
    ManualExecutor executor;
    auto& a = executor.makeQueue("a");
    auto& b = executor.makeQueue("b");
    std::vector<std::string> ran;
    a.asyncAfter(20ms, [&] { ran.push_back("a+20"); });
    b.async([&] { ran.push_back("b now"); });
    a.asyncAfter(10ms, [&] { ran.push_back("a+10"); });
    a.async([&] { ran.push_back("a now"); });
    b.asyncAfter(10ms, [&] { ran.push_back("b+10"); });

    // At time zero only the two plain async pieces are due, and they run in submission order
    // across queues, b before a.
    EXPECT_EQ(executor.runReady(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"b now", "a now"}));

    executor.advance(9ms);
    EXPECT_EQ(ran.size(), 2u);
    // Advancing to 24 ms passes 10 ms, where a+10 and b+10 share a deadline and run in submission
    // order, and then 20 ms.
    executor.advance(15ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"b now", "a now", "a+10", "b+10", "a+20"}));
    EXPECT_EQ(executor.pending(), 0u);
}

TEST(ManualExecutor, ClockShowsEachDeadlineWhileItsWorkRuns) {
    ManualExecutor executor(1000);
    auto& queue = executor.makeQueue("q");
    std::vector<std::int64_t> seen;
    queue.asyncAfter(5ns, [&] {
        seen.push_back(queue.clock().now());
        queue.asyncAfter(3ns, [&] { seen.push_back(queue.clock().now()); });
    });
    executor.advance(100ns);
    // The clock starts at 1000. The first piece sees its own deadline of 1005, not the 1100 the
    // advance reaches, and work it schedules counts from there: 1005 + 3 = 1008.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1005, 1008}));
    EXPECT_EQ(executor.clock().now(), 1100);
}

TEST(ManualExecutor, MarksTheQueueCurrentWhileItsWorkRuns) {
    ManualExecutor executor;
    auto& a = executor.makeQueue("a");
    auto& b = executor.makeQueue("b");
    bool onA = false;
    bool onB = true;
    a.async([&] {
        onA = a.isCurrent();
        onB = b.isCurrent();
    });
    executor.runReady();
    EXPECT_TRUE(onA);
    EXPECT_FALSE(onB);
    EXPECT_FALSE(a.isCurrent());
}

TEST(ManualExecutor, RunUntilIdleSettlesChainsOfDelayedWork) {
    ManualExecutor executor;
    auto& queue = executor.makeQueue("q");
    int steps = 0;
    std::function<void()> step = [&] {
        if (++steps < 5) {
            queue.asyncAfter(1s, step);
        }
    };
    queue.async(step);
    executor.runUntilIdle();
    EXPECT_EQ(steps, 5);
    // There are five steps, the first at 0 and four more each a second later, so the clock ends at
    // 4 s.
    EXPECT_EQ(executor.clock().now(), std::chrono::nanoseconds(4s).count());
}
