#include "ToviVideo/FrameJoiner.hpp"

#include <gtest/gtest.h>

using tovi::video::Bytes;
using tovi::video::FrameJoiner;

namespace {

constexpr std::size_t piece = 1'048'575;

// A piece that does not begin an access unit: the middle of a slice.
Bytes middle(std::size_t size, std::uint8_t fill = 0x77) {
    return Bytes(size, fill);
}

// A piece that begins one: an IDR slice's first bytes, then padding.
Bytes frameStart(std::size_t size) {
    Bytes bytes(size, 0x11);
    const Bytes head{0, 0, 0, 1, 0x65, 0x88};
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

} // namespace

TEST(FrameJoiner, JoinsFullPiecesAndTheShorterLastOne) {
    FrameJoiner joiner;
    const Bytes first = frameStart(piece);
    EXPECT_TRUE(joiner.take(first).units.empty());
    EXPECT_TRUE(joiner.take(middle(piece)).units.empty());
    const auto taken = joiner.take(middle(10, 0x33));
    ASSERT_EQ(taken.units.size(), 1u);
    const Bytes& unit = taken.units[0];
    ASSERT_EQ(unit.size(), 2'097'160u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), unit.begin()));
    EXPECT_EQ(unit.back(), 0x33);
    EXPECT_EQ(taken.dropped, 0);
}

TEST(FrameJoiner, AShorterPieceAloneIsAWholeAccessUnit) {
    FrameJoiner joiner;
    const auto taken = joiner.take(frameStart(piece - 1));
    ASSERT_EQ(taken.units.size(), 1u);
    EXPECT_EQ(taken.units[0].size(), piece - 1);
    EXPECT_TRUE(joiner.take(Bytes{}).units.empty()) << "an empty piece while nothing is held";
}

TEST(FrameJoiner, ANewFrameHandsOutWhatIsHeldFirst) {
    FrameJoiner joiner;
    EXPECT_TRUE(joiner.take(frameStart(piece)).units.empty());
    const auto taken = joiner.take(frameStart(500));
    ASSERT_EQ(taken.units.size(), 2u);
    EXPECT_EQ(taken.units[0].size(), piece);
    EXPECT_EQ(taken.units[1].size(), 500u);
}

TEST(FrameJoiner, AnEmptyLastPieceEndsAUnitOfWholePieces) {
    FrameJoiner joiner;
    joiner.take(frameStart(piece));
    const auto taken = joiner.take(Bytes{});
    ASSERT_EQ(taken.units.size(), 1u);
    EXPECT_EQ(taken.units[0].size(), piece);
}

TEST(FrameJoiner, AnAccessUnitThatNeverEndsIsDroppedAtTheLimitAndSkippedToItsEnd) {
    // Small pieces and limit keep the fixture small; the rule is the same at 1 MiB and 64 MiB.
    FrameJoiner joiner(10, 30);
    EXPECT_EQ(joiner.take(frameStart(10)).dropped, 0);
    EXPECT_EQ(joiner.take(middle(10)).dropped, 0);
    EXPECT_EQ(joiner.take(middle(10)).dropped, 0);
    const auto over = joiner.take(middle(10));
    EXPECT_EQ(over.dropped, 40);
    EXPECT_TRUE(over.units.empty());
    // The rest of that access unit is passed over, its end included, without another report.
    for (int i = 0; i < 5; ++i) {
        const auto skipped = joiner.take(middle(10));
        EXPECT_TRUE(skipped.units.empty());
        EXPECT_EQ(skipped.dropped, 0);
    }
    EXPECT_TRUE(joiner.take(middle(3)).units.empty());
    // The next access unit comes through whole.
    const auto next = joiner.take(frameStart(8));
    ASSERT_EQ(next.units.size(), 1u);
    EXPECT_EQ(next.units[0].size(), 8u);
}

TEST(FrameJoiner, ANewFrameEndsSkipping) {
    FrameJoiner joiner(10, 20);
    joiner.take(frameStart(10));
    joiner.take(middle(10));
    EXPECT_GT(joiner.take(middle(10)).dropped, 0);
    // The over-long unit's last piece never came; a new frame starts afresh.
    EXPECT_TRUE(joiner.take(frameStart(10)).units.empty());
    const auto taken = joiner.take(middle(4));
    ASSERT_EQ(taken.units.size(), 1u);
    EXPECT_EQ(taken.units[0].size(), 14u);
}
