/*
 * Checks DecodeSize::output. It scales a picture down to fit within maxSide in both directions,
 * never enlarges it, then rounds each side down to an even number, never below 2.
 */
#include "ToviVideo/DecodeSize.hpp"

#include <gtest/gtest.h>

using tovi::video::DecodeSize;
using tovi::video::HelperSize;

TEST(DecodeSize, FitsTheBoxWithoutEnlargingAndKeepsSidesEven) {
    const struct {
        int width, height;
        HelperSize slot;
    } cases[] = {
        {1920, 1080, {1920, 1080}},
        {3840, 2160, {2560, 1440}},
        {1440, 3120, {1180, 2560}},
        {2561, 1000, {2560, 998}},
        {1081, 2401, {1080, 2400}},
        {1, 1, {2, 2}},
        {3, 3, {2, 2}},
        {1080, 2400, {1080, 2400}},
        {2560, 2560, {2560, 2560}},
        {16384, 16384, {2560, 2560}},
        {16384, 1, {2560, 2}},
        {1279, 721, {1278, 720}},
    };
    for (const auto& c : cases) {
        // The same maxSide serves as both limits. The cases show it is 2560: a 16384-pixel side
        // comes down to it.
        EXPECT_EQ(DecodeSize::output(c.width, c.height, DecodeSize::maxSide, DecodeSize::maxSide), c.slot)
            << c.width << "x" << c.height;
    }
}
