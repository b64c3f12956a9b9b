#include "Platform/Media/QuantiserControl.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using tovi::media::QuantiserControl;

namespace {

// An encoder by the textbook model: a frame's size halves for every six quantiser steps; key frames cost
// `keyCost` times as much as the others.
struct ModelEncoder {
    double complexity; // bits of an ordinary frame at quantiser 0
    double keyCost = 6;

    std::int64_t bits(int quantiser, bool key) const {
        return std::llround(complexity * (key ? keyCost : 1) * std::exp2(-quantiser / 6.0));
    }
};

struct Stream {
    QuantiserControl control;
    ModelEncoder encoder;
    std::int64_t milliseconds = 0;
    std::int64_t largest = 0; // the largest frame so far

    // Encodes `frames` frames `step` ms apart and answers the bits per second they took.
    double frames(int count, std::int64_t step, int keyEvery = 0) {
        double total = 0;
        for (int frame = 0; frame < count; ++frame) {
            const bool key = keyEvery > 0 && frame % keyEvery == 0;
            const int quantiser = control.quantiser(key);
            EXPECT_GE(quantiser, QuantiserControl::lowest);
            EXPECT_LE(quantiser, QuantiserControl::highest);
            const auto bits = encoder.bits(quantiser, key);
            control.encoded(bits, quantiser, key, milliseconds);
            largest = std::max(largest, bits);
            milliseconds += step;
            total += static_cast<double>(bits);
        }
        return total / (count * step / 1000.0);
    }
};

} // namespace

TEST(QuantiserControl, SettlesOnTheBitRateAndFollowsAChangeWithinASecond) {
    // Content about five times as costly as the first guess, and a quarter as costly; rates that put the
    // quantiser well inside its range, and a quarter of them.
    struct Case {
        double complexity;
        std::int64_t high;
    };
    for (const Case c : {Case{2e7, 8'000'000}, Case{1e6, 4'000'000}}) {
        Stream run{QuantiserControl(1280, 720, c.high, 30), ModelEncoder{c.complexity}};
        run.frames(60, 33);
        EXPECT_NEAR(run.frames(60, 33), c.high, c.high / 10) << c.complexity;
        run.control.setBitrate(c.high / 4);
        run.frames(30, 33);
        EXPECT_NEAR(run.frames(60, 33), c.high / 4, c.high / 40) << c.complexity;
        run.control.setBitrate(c.high / 2);
        run.frames(30, 33);
        EXPECT_NEAR(run.frames(60, 33), c.high / 2, c.high / 20) << c.complexity;
    }
}

TEST(QuantiserControl, KeepsTheRateWithKeyFramesAndAfterAFrameRateChange) {
    Stream run{QuantiserControl(1280, 720, 2'000'000, 30), ModelEncoder{2e6}};
    run.frames(90, 33, 30);
    EXPECT_NEAR(run.frames(90, 33, 30), 2'000'000, 300'000);
    run.control.setFrameRate(10);
    run.frames(20, 100);
    EXPECT_NEAR(run.frames(40, 100), 2'000'000, 300'000)
        << "a third of the frames, three times the bits each";
}

TEST(QuantiserControl, AStillScreenDoesNotLowerTheQuantiserForTheNextMotion) {
    Stream run{QuantiserControl(1280, 720, 1'000'000, 30), ModelEncoder{2e6}};
    run.frames(60, 33);
    // Ten seconds of repeats of an unchanged picture, one a second, then a caret blinking at the frame rate
    // for two seconds: all cost next to nothing.
    run.encoder.complexity = 1e3;
    run.frames(10, 1000);
    run.frames(60, 33);
    // Then the content moves again: no frame may take a large part of a second's bits, and the frames of the
    // next half second may not spend more than half a second's worth beyond the rate.
    run.encoder.complexity = 2e6;
    run.largest = 0;
    const double burst = run.frames(15, 33);
    EXPECT_LT(run.largest, 100'000);
    EXPECT_LT(burst, 2'000'000);
}
