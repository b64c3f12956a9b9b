#include "ToviNearby/ReplyOrder.hpp"

#include "UnreadOutput.hpp"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::nearby;

// Lines whose replies are kept back behind one still owed (a probe waiting for its look, an advertise for
// bluetoothd) while nobody reads standard output: input is held back once the replies kept back pass the
// bound, as if they were unread, and read on once the owed reply has come and they have drained; every reply
// comes out once and in order.
TEST(ReplyOrder, RepliesKeptBehindAnOwedOneHoldInputBackAtTheBoundAndComeOutOnceInOrder) {
    constexpr std::size_t bound = 64 << 10;
    constexpr std::size_t count = 20'000; // "sent 19999 no" and its line feed: about 4 times the bound
    dispatch::ManualExecutor executor;
    tovi::testing::UnreadOutput output(executor, bound);
    ReplyOrder replies(output.lines);
    const auto readLine = [&](std::size_t number) {
        replies.run([&] { replies.output().say("sent " + std::to_string(number) + " no"); });
    };

    Answer owed;
    replies.run([&] { owed = replies.owe(); });
    output.feed(count, readLine);
    ASSERT_FALSE(output.reading);
    EXPECT_LT(output.read, count); // the rest waits in the input
    EXPECT_GT(output.lines.waitingOutput(), bound);
    EXPECT_LE(output.lines.waitingOutput(), bound + std::string("sent 1234 no\n").size()); // the first over

    // The owed reply lets the ones behind it go, but they still wait unread.
    owed("probe bluetooth=on advertise=yes scan=yes join=yes");
    executor.runReady();
    EXPECT_FALSE(output.reading);

    const auto received = output.readAll(count, count + 1, readLine);
    EXPECT_EQ(received.front(), "probe bluetooth=on advertise=yes scan=yes join=yes");
    for (std::size_t line = 0; line < count; ++line) {
        ASSERT_EQ(received[line + 1], "sent " + std::to_string(line) + " no");
    }
}
