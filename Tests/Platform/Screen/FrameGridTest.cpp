#include "Platform/Screen/FrameGrid.hpp"

#include "Platform/Dispatch/Clock.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using tovi::dispatch::ManualClock;
using tovi::screen::FrameGrid;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t second = 1'000'000'000;
const std::int64_t start = 5 * second;

// A capture loop under a screen that never stops changing, so that pictures are wanted from the start on: it
// waits for the next slot and wakes up late by up to 1.9 ms (a poll that rounds up to whole milliseconds, a
// busy machine), then spends 3 ms reading the picture. Every `stallEvery` pictures (never when 0) the read
// takes 2.5 intervals instead.
std::vector<std::int64_t> capture(FrameGrid& grid, ManualClock& clock, int pictures, int stallEvery = 0) {
    std::vector<std::int64_t> stamps;
    std::uint32_t noise = 12345;
    const std::int64_t wantedSince = clock.now();
    while (static_cast<int>(stamps.size()) < pictures) {
        noise = noise * 1103515245u + 12345u;
        const std::int64_t lateness = (noise >> 8) % 1'900'000;
        clock.set(std::max(clock.now(), grid.next()) + lateness);
        stamps.push_back(grid.take(clock.now(), wantedSince));
        const bool stall = stallEvery > 0 && stamps.size() % static_cast<std::size_t>(stallEvery) == 0;
        clock.advance(stall ? std::chrono::nanoseconds(5 * second / grid.rate() / 2) : 3ms);
    }
    return stamps;
}

TEST(FrameGridTest, PicturesStayOnTheRatesGridOverTenThousandIntervals) {
    for (const int stallEvery : {0, 97}) {
        for (const int fps : {30, 24, 60, 1}) {
            SCOPED_TRACE(testing::Message() << fps << " frames a second, a stall every " << stallEvery);
            ManualClock clock(start);
            FrameGrid grid(fps);
            const auto stamps = capture(grid, clock, 10'001, stallEvery);
            // Not one slot is missed, not even where a read took two and a half intervals.
            for (std::size_t k = 0; k < stamps.size(); ++k) {
                ASSERT_EQ(stamps[k], stamps[0] + static_cast<std::int64_t>(k) * second / fps) << k;
            }
            // Ten thousand intervals take exactly their time: the last picture was read within one slot of
            // its stamp, not behind by the wake-ups' lateness added up.
            EXPECT_EQ(stamps.back() - stamps.front(), 10'000 * second / fps);
            EXPECT_LT(clock.now() - stamps.back(), second / fps);
        }
    }
}

TEST(FrameGridTest, ACaptureLateByItselfMakesUpAtMostThreeSlots) {
    constexpr std::int64_t ms = 1'000'000;
    struct Case {
        const char* name;
        std::int64_t taken;       // the first late picture, after slot 0
        std::int64_t wantedSince; // since when pictures have been wanted, on and on
        std::vector<std::int64_t> stamps;
    };
    // At 10 frames a second the slots are 100 ms apart.
    const Case cases[] = {
        {"late within its slot", 150 * ms, 90 * ms, {100 * ms, 200 * ms, 300 * ms}},
        {"a slot and a half late", 250 * ms, 90 * ms, {100 * ms, 200 * ms, 300 * ms}},
        {"almost three slots late", 390 * ms, 100 * ms, {100 * ms, 200 * ms, 300 * ms, 400 * ms}},
        {"three slots late", 400 * ms, 90 * ms, {400 * ms, 500 * ms, 600 * ms}},
        {"wanted only after its slot passed: a rest", 250 * ms, 101 * ms, {250 * ms, 350 * ms, 450 * ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(start);
        FrameGrid grid(10);
        grid.take(start);
        clock.set(start + c.taken);
        std::vector<std::int64_t> stamps{grid.take(clock.now(), start + c.wantedSince) - start};
        // Each read takes 2 ms.
        while (stamps.size() < c.stamps.size()) {
            clock.set(std::max(clock.now() + 2 * ms, grid.next()));
            stamps.push_back(grid.take(clock.now(), start + c.wantedSince) - start);
        }
        EXPECT_EQ(stamps, c.stamps);
    }
}

TEST(FrameGridTest, TheFirstPictureAndOneAfterARestAreTakenAtOnceAndStartTheGrid) {
    ManualClock clock(start);
    FrameGrid grid(30);
    EXPECT_LE(grid.next(), clock.now());
    EXPECT_EQ(grid.take(clock.now()), start);
    EXPECT_EQ(grid.next(), start + second / 30);

    // A still screen for two seconds, then a change: no slot to wait for, and none of the missed ones to
    // catch up on.
    clock.advance(2s);
    EXPECT_LE(grid.next(), clock.now());
    const std::int64_t restart = clock.now() + 7;
    EXPECT_EQ(grid.take(restart), restart);
    EXPECT_EQ(grid.next(), restart + second / 30);
}

TEST(FrameGridTest, APictureMoreThanASlotLateStartsANewGridAndTimesStillIncrease) {
    ManualClock clock(start);
    FrameGrid grid(10);
    grid.take(start);
    // Within the slot's window the picture stands for its slot; past the following slot it stands for itself.
    EXPECT_EQ(grid.take(start + 100'000'000 + 99'999'999), start + 100'000'000);
    const std::int64_t late = start + 300'000'000;
    EXPECT_EQ(grid.take(late), late);
    EXPECT_EQ(grid.take(late + 100'000'000), late + 100'000'000);
}

TEST(FrameGridTest, ANewRateCountsFromTheLastPicturesSlot) {
    ManualClock clock(start);
    FrameGrid grid(30);
    grid.take(start);
    const std::int64_t first = grid.take(grid.next() + 500'000);
    grid.setRate(10);
    EXPECT_EQ(grid.rate(), 10);
    EXPECT_EQ(grid.next(), first + 100'000'000);
    EXPECT_EQ(grid.take(first + 100'000'000), first + 100'000'000);
    // A rate set before any picture only changes the slots to come.
    FrameGrid fresh(30);
    fresh.setRate(5);
    EXPECT_EQ(fresh.take(start), start);
    EXPECT_EQ(fresh.next(), start + 200'000'000);
}

} // namespace
