/*
 * Tests SinkPump, which lets an admitted client have one request outstanding at a time and
 * replaces it once it has waited more than a second, and LogThrottle. Each pump test drives start,
 * authorize, tick(now) and answered(token) in order. It checks that a tick yields Wait, Request or
 * Lost, that a token carries the client's generation, and that serials keep counting across
 * generations.
 */
#include "ToviCameraCore/SinkPump.hpp"

#include "ToviCameraCore/LogThrottle.hpp"

#include <gtest/gtest.h>

using tovi::camera::LogThrottle;
using tovi::camera::SinkPump;
using Answer = SinkPump::Answer;
using Token = SinkPump::Token;
using Tick = SinkPump::Tick;

namespace {

Tick request(std::int64_t generation, std::int64_t serial) {
    return SinkPump::Request{Token{generation, serial}};
}
// Lost carries how long the outstanding request waited, in the units passed to tick, and the token
// of the request that replaces it.
Tick lost(std::uint64_t waited, std::int64_t generation, std::int64_t serial) {
    return SinkPump::Lost{waited, Token{generation, serial}};
}
const Tick waiting = SinkPump::Wait{};

} // namespace

TEST(SinkPump, OneRequestAtATimeWithReplacementsAfterASecond) {
    SinkPump pump;
    EXPECT_EQ(pump.start(), 1);
    // A start without an authorized client yields no request.
    EXPECT_EQ(pump.tick(0), waiting) << "started but no client";
    EXPECT_EQ(pump.authorize(), 1);
    EXPECT_TRUE(pump.isRunning());
    EXPECT_EQ(pump.tick(10), request(1, 1));
    EXPECT_EQ(pump.tick(20), waiting);
    EXPECT_EQ(pump.answered(Token{1, 1}), Answer::current);
    EXPECT_EQ(pump.answered(Token{1, 1}), Answer::superseded) << "a second answer";
    // Once the current request is answered, the next tick asks again at once, with the next
    // serial.
    EXPECT_EQ(pump.tick(100), request(1, 2));
    // The request was issued at 100, so it has waited exactly 1'000'000'000 here and still waits.
    // One unit more exceeds the second and yields Lost with waited 1'000'000'001 and replacement
    // serial 3.
    EXPECT_EQ(pump.tick(100 + 1'000'000'000), waiting);
    EXPECT_EQ(pump.tick(100 + 1'000'000'001), lost(1'000'000'001, 1, 3));
    // The replacement outranks the late answer to serial 2.
    EXPECT_EQ(pump.answered(Token{1, 2}), Answer::superseded) << "the late answer";
    EXPECT_EQ(pump.outstanding(), (Token{1, 3}));
    EXPECT_EQ(pump.answered(Token{1, 3}), Answer::current);
}

TEST(SinkPump, ANewClientBeginsAGenerationAndSerialsGoOn) {
    SinkPump pump;
    pump.start();
    pump.authorize();
    pump.tick(0);
    // The gap of 2'000'000'000 exceeds a second, so (1, 1) is lost and (1, 2) becomes outstanding.
    pump.tick(2'000'000'000); // lost: (1, 2) outstanding
    EXPECT_EQ(pump.authorize(), 2);
    EXPECT_FALSE(pump.outstanding());
    // A new authorization drops the outstanding token, and any token of the earlier generation
    // answers oldClient.
    EXPECT_EQ(pump.answered(Token{1, 2}), Answer::oldClient);
    // The generation rises to 2, but the serial goes on from 2 to 3 rather than restarting.
    EXPECT_EQ(pump.tick(2'000'000'001), request(2, 3));
}

TEST(SinkPump, TheLastStopForgetsTheClientAndStopsStayAtZero) {
    SinkPump pump;
    pump.start();
    pump.start();
    pump.authorize();
    EXPECT_EQ(pump.tick(0), request(1, 1));
    // stop returns the starts that remain; the client stays until the count reaches zero.
    EXPECT_EQ(pump.stop(), 1);
    EXPECT_TRUE(pump.hasClient());
    EXPECT_EQ(pump.stop(), 0);
    EXPECT_FALSE(pump.hasClient());
    EXPECT_FALSE(pump.outstanding());
    // A stop at zero keeps the count at zero rather than going negative.
    EXPECT_EQ(pump.stop(), 0);
    EXPECT_EQ(pump.started(), 0);
    EXPECT_EQ(pump.answered(Token{1, 1}), Answer::oldClient);
    EXPECT_EQ(pump.tick(5), waiting);
    // Starting again is not enough: the next client must be admitted, one generation higher.
    pump.start();
    EXPECT_EQ(pump.tick(6), waiting);
    EXPECT_EQ(pump.authorize(), 2);
    EXPECT_EQ(pump.tick(7), request(2, 2));
}

TEST(SinkPump, WaitedTimeWrapsAround) {
    SinkPump pump;
    pump.start();
    pump.authorize();
    pump.tick(UINT64_MAX - 10);
    EXPECT_EQ(pump.tick(1'000'000'000 - 11), waiting);
    // The elapsed time is taken modulo 2^64. From UINT64_MAX - 10 to 1'000'000'000 - 11 it is
    // 1'000'000'000, which still waits. One more gives 1'000'000'001, which is lost.
    EXPECT_EQ(pump.tick(1'000'000'000 - 10), lost(1'000'000'001, 1, 2));
}

TEST(LogThrottle, FirstEventAtOnceThenOneReportPerInterval) {
    // With a 5 s interval, the first event reports 1. The events at 1 s, 4.999999999 s and 5 s
    // report 3 together at 5 s. Those at 6 s and 20 s report 2 at 20 s, the first event at least 5
    // s after the last report.
    LogThrottle throttle(5'000'000'000);
    const std::pair<std::uint64_t, std::optional<std::int64_t>> steps[] = {
        {0, 1},
        {1'000'000'000, std::nullopt},
        {4'999'999'999, std::nullopt},
        {5'000'000'000, 3},
        {6'000'000'000, std::nullopt},
        {20'000'000'000, 2},
    };
    for (const auto& [now, expected] : steps) {
        EXPECT_EQ(throttle.record(now), expected) << now;
    }
}
