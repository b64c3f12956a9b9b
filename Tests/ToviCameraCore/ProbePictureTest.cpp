/*
 * Tests ProbePicture::of, which sorts a blue, green, red pixel into the fed picture, the idle
 * picture or another colour, within a per-channel tolerance.
 */
#include "ToviCameraCore/ProbePicture.hpp"

#include <gtest/gtest.h>

using tovi::camera::ProbePicture;

TEST(ProbePicture, ClassifiesWithinTheTolerance) {
    struct Case {
        std::uint8_t blue, green, red;
        ProbePicture expected;
    };
    // Each channel may differ by up to the tolerance, 6 here; 7 off gives other, packed as
    // 0xRRGGBB, so blue 0x8C + 7 = 0x93 yields 0x336193.
    const Case cases[] = {
        {0x8C, 0x61, 0x33, ProbePicture::fed()},
        {0x8C + 6, 0x61 - 6, 0x33 + 6, ProbePicture::fed()},
        {0x8C + 7, 0x61, 0x33, ProbePicture::other(0x33618C + 7)},
        {0x8C, 0x61 + 7, 0x33, ProbePicture::other(0x33688C)},
        {0x8C, 0x61, 0x33 - 7, ProbePicture::other(0x2C618C)},
        {0x18, 0x14, 0x10, ProbePicture::idle()},
        {0x18 - 6, 0x14 + 6, 0x10 - 6, ProbePicture::idle()},
        {0x18, 0x14, 0x10 + 7, ProbePicture::other(0x171418)},
        {0x00, 0x00, 0x00, ProbePicture::other(0x000000)},
        {0xFF, 0xFF, 0xFF, ProbePicture::other(0xFFFFFF)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProbePicture::of(c.blue, c.green, c.red, 6), c.expected)
            << +c.red << " " << +c.green << " " << +c.blue;
    }
}

TEST(ProbePicture, FedWinsWhenATolerantColourIsNearBoth) {
    // With tolerance 255 both colours are near and fed is chosen; with -1 nothing is near, so the
    // colour is reported as other.
    EXPECT_EQ(ProbePicture::of(0x18, 0x14, 0x10, 255), ProbePicture::fed());
    EXPECT_EQ(ProbePicture::of(0x18, 0x14, 0x10, 0), ProbePicture::idle());
    EXPECT_EQ(ProbePicture::of(0x18, 0x14, 0x11, -1), ProbePicture::other(0x111418)) << "nothing is near";
}

TEST(ProbePicture, Descriptions) {
    EXPECT_EQ(ProbePicture::fed().description(), "the fed picture");
    EXPECT_EQ(ProbePicture::idle().description(), "idle picture");
    EXPECT_EQ(ProbePicture::other(0x000000).description(), "another picture #000000");
    // The colour prints as red, green, blue in six upper-case hex digits.
    EXPECT_EQ(ProbePicture::of(0xAB, 0x03, 0x12, 6).description(), "another picture #1203AB");
    EXPECT_NE(ProbePicture::other(1), ProbePicture::other(2));
}
