/*
 * Tests two rate limits on nanosecond timestamps. KeyFrameAsks allows one key-frame request per
 * 250 ms, and Pace passes an event only once its interval has passed since the last event it let
 * through.
 */
#include "ToviVideo/Pace.hpp"

#include <gtest/gtest.h>

using tovi::video::KeyFrameAsks;
using tovi::video::Pace;

TEST(KeyFrameAsks, AtMostOnePer250Milliseconds) {
    KeyFrameAsks asks;
    // 249,999,999 is one nanosecond short. The window then restarts at 250,000,000, so 499,999,999
    // is refused.
    const std::pair<std::uint64_t, bool> steps[] = {
        {0, true},
        {100'000'000, false},
        {249'999'999, false},
        {250'000'000, true},
        {499'999'999, false},
        {500'000'000, true},
        {10'000'000'000, true},
    };
    for (const auto& [now, allowed] : steps) {
        EXPECT_EQ(asks.ask(now), allowed) << now;
    }
}

TEST(Pace, TheFirstEventPassesAndDifferencesWrapAround) {
    Pace pace(10);
    EXPECT_TRUE(pace.take(UINT64_MAX - 4));
    EXPECT_FALSE(pace.take(UINT64_MAX));
    // UINT64_MAX - 4 plus 10 wraps to 5, so the unsigned difference is exactly the 10 ns interval.
    EXPECT_TRUE(pace.take(5)) << "10 ns later, across the wrap";
    // A clock that went back shows as a huge difference modulo 2^64.
    EXPECT_TRUE(pace.take(4));
}
