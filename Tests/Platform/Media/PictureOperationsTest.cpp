/*
 * Checks fill, copyOpaque, copyOpaqueUncached, makeOpaque, rotate and scaleOpaque on 32BGRA
 * pictures held as 32-bit words, with rows padded past the width. Each picture is prefilled with a
 * marker word, so that a write outside a picture's width shows as a changed word. The two copies
 * run from one table and must give the same words. The refusal test expects false for mismatched
 * sizes, an empty picture, a turn count of 4 and a row stride shorter than a row.
 */
#include "Platform/Media/PictureOperations.hpp"

#include <gtest/gtest.h>

using tovi::media::PixelBuffer;
using tovi::media::PixelTarget;

namespace {

// Fills padding and unwritten targets; a word still equal to it was not written.
constexpr std::uint32_t untouched = 0x5A5A5A5A;

// Words of 32BGRA laid out with `stride` words a row.
struct Words {
    int width, height, stride;
    std::vector<std::uint32_t> words;

    Words(int w, int h, int s, std::uint32_t fill = untouched)
        : width(w), height(h), stride(s), words(static_cast<std::size_t>(s * h), fill) {}
    PixelTarget target() {
        // The operations take a stride in bytes, so the stride in words is multiplied by 4: a
        // stride of 7 words is 28 bytes a row.
        return {reinterpret_cast<std::uint8_t*>(words.data()), width, height, std::ptrdiff_t{stride} * 4};
    }
    PixelBuffer buffer(bool opaque = false) const {
        return {reinterpret_cast<const std::uint8_t*>(words.data()), width, height,
                std::ptrdiff_t{stride} * 4, opaque};
    }
    // Indexes by stride, not width, so it can also read the padding words past the width.
    std::uint32_t at(int x, int y) const { return words[static_cast<std::size_t>(y * stride + x)]; }
};

} // namespace

TEST(PictureOperations, FillWritesTheRectangleOnly) {
    Words picture(5, 3, 7);
    ASSERT_TRUE(tovi::media::fill(picture.target(), 1, 2, 3, 4));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 7; ++x) {
            // Bytes 1, 2, 3, 4 read as one word give 0x04030201 in little-endian order; columns 5
            // and 6 are padding and must keep the marker.
            EXPECT_EQ(picture.at(x, y), x < 5 ? 0x04030201u : untouched);
        }
    }
}

// The banded copy and the one with uncached stores give the same pictures.
const struct Copy {
    const char* name;
    // A plain two-argument function pointer, so copyOpaque is wrapped in a captureless lambda
    // while copyOpaqueUncached fits it as it is.
    bool (*copy)(const PixelBuffer&, const PixelTarget&);
} copies[] = {
    {"copyOpaque", [](const PixelBuffer& s, const PixelTarget& t) { return tovi::media::copyOpaque(s, t); }},
    {"copyOpaqueUncached", tovi::media::copyOpaqueUncached},
};

TEST(PictureOperations, CopyOpaqueSetsAlphaAndKeepsColours) {
    // Widths around the vector step catch a wrong tail; rows of odd strides start off the 16-byte boundaries
    // that streaming stores need.
    for (int width : {1, 3, 4, 5, 8, 13, 37}) {
        // Source and target strides differ (width + 1 and width + 2), so a copy that used one
        // stride for both would misplace the second row.
        Words source(width, 2, width + 1);
        for (std::size_t i = 0; i < source.words.size(); ++i) {
            // Every word is distinct and has alpha 0, so the expected word is the source word with
            // only its top byte set to 0xFF.
            source.words[i] = 0x00102030u + static_cast<std::uint32_t>(i);
        }
        for (const Copy& copy : copies) {
            Words target(width, 2, width + 2);
            ASSERT_TRUE(copy.copy(source.buffer(), target.target()));
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < width + 2; ++x) {
                    EXPECT_EQ(target.at(x, y), x < width ? (source.at(x, y) | 0xFF000000u) : untouched)
                        << copy.name << " " << width;
                }
            }
        }
        // In place, as the alpha pass after scaling uses it.
        ASSERT_TRUE(tovi::media::makeOpaque(source.target()));
        EXPECT_EQ(source.at(width - 1, 1) >> 24, 0xFFu);
        // at(width, 1) is the padding word closing row 1, index 2 * (width + 1) - 1: for width 3
        // that is index 7, which must still read 0x00102037 with alpha 0.
        EXPECT_EQ(source.at(width, 1), 0x00102030u + static_cast<std::uint32_t>(2 * (width + 1) - 1))
            << "the padding is no pixel";
    }
}

TEST(PictureOperations, AnOpaqueSourceIsCopiedAsItIs) {
    for (const Copy& copy : copies) {
        // Alpha 0x7F is not opaque; passing opaque = true tells both copies to keep it rather than
        // set 0xFF.
        Words source(9, 2, 9, 0x7F112233);
        Words target(9, 2, 9);
        ASSERT_TRUE(copy.copy(source.buffer(true), target.target()));
        EXPECT_EQ(target.at(8, 1), 0x7F112233u) << copy.name << ": trusted, alpha is not rewritten";
    }
}

TEST(PictureOperations, RefuseMismatchedOrEmptyPictures) {
    Words a(4, 4, 4, 0);
    Words b(3, 4, 4, 0);
    Words empty(0, 0, 0);
    // Widths 4 and 3 differ, so copying a into b is refused.
    EXPECT_FALSE(tovi::media::copyOpaque(a.buffer(), b.target()));
    EXPECT_FALSE(tovi::media::copyOpaqueUncached(a.buffer(), b.target()));
    // A quarter turn of a 4 × 4 picture needs a 4 × 4 target, and b is 3 wide.
    EXPECT_FALSE(tovi::media::rotate(a.buffer(), b.target(), 1));
    EXPECT_FALSE(tovi::media::rotate(a.buffer(), a.target(), 4));
    EXPECT_FALSE(tovi::media::scaleOpaque(empty.buffer(), a.target()));
    EXPECT_FALSE(tovi::media::fill(empty.target(), 0, 0, 0, 255));
    PixelTarget narrow = a.target();
    narrow.rowBytes = 15; // less than a row of pixels
    EXPECT_FALSE(tovi::media::fill(narrow, 0, 0, 0, 255));
    // b still holds its zero fill, so no refused call wrote into it.
    EXPECT_EQ(b.at(0, 0), 0u);
}
