#include "ToviHandsFree/Replies.hpp"

#include "UnreadOutput.hpp"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::handsfree;

// Commands whose lines wait behind a place still waiting (a "bluetooth-connect" that bluetoothd hasn't
// answered) while nobody reads standard output: input is held back once the lines kept back pass the bound,
// as if they were unread, and read on once the place has its line and they have drained; every line comes
// out once and in order, commands' and events' alike.
TEST(Replies, LinesKeptBehindAWaitingPlaceHoldInputBackAtTheBoundAndComeOutOnceInOrder) {
    constexpr std::size_t bound = 64 << 10;
    constexpr std::size_t count = 20'000;
    dispatch::ManualExecutor executor;
    tovi::testing::UnreadOutput output(executor, bound);
    Replies replies(output.queue, output.lines);
    // Odd lines are events, even ones commands answered at once.
    const auto line = [](std::size_t number) {
        return "bluetooth-result 00:1A:7D:DA:" + std::to_string(number) + (number % 2 ? " no" : " yes");
    };
    const auto readLine = [&](std::size_t number) {
        if (number % 2) {
            replies.say(line(number));
        } else {
            replies.reserve().say(line(number));
        }
    };

    std::optional<Replies::Place> connecting = replies.reserve();
    output.feed(count, readLine);
    ASSERT_FALSE(output.reading);
    EXPECT_LT(output.read, count); // the rest waits in the input
    EXPECT_GT(output.lines.waitingOutput(), bound);
    EXPECT_LE(output.lines.waitingOutput(), bound + line(1234).size() + 1); // held at the first over

    // The place's line lets the ones behind it go, but they still wait unread.
    connecting->say("bluetooth-result 00:1A:7D:DA:71:13 yes");
    connecting.reset();
    executor.runReady();
    EXPECT_FALSE(output.reading);

    const auto received = output.readAll(count, count + 1, readLine);
    EXPECT_EQ(received.front(), "bluetooth-result 00:1A:7D:DA:71:13 yes");
    for (std::size_t number = 0; number < count; ++number) {
        ASSERT_EQ(received[number + 1], line(number));
    }
}
