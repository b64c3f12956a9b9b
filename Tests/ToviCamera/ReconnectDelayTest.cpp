/*
 * Checks that ReconnectDelay's waits double from 100 ms, hold at the 5000 ms cap, and restart from
 * 100 ms after reset.
 */
#include "Platform/Camera/ReconnectDelay.hpp"

#include <gtest/gtest.h>

using std::chrono::milliseconds;
using tovi::camera::ReconnectDelay;

TEST(ReconnectDelayTest, DoublesFromTheFirstUpToTheMostAndStartsAgainOnceAnswered) {
    ReconnectDelay delay(milliseconds(100), milliseconds(5000));
    // 3200 doubled is 6400, over the cap, so 5000 follows.
    for (const int expected : {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}) {
        EXPECT_EQ(delay.next(), milliseconds(expected));
    }
    delay.reset();
    EXPECT_EQ(delay.next(), milliseconds(100));
    EXPECT_EQ(delay.next(), milliseconds(200));
}
