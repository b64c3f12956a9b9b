#include "Platform/Media/RowRing.hpp"

#include <gtest/gtest.h>

using tovi::media::RowRing;

// Rows a period apart are the same memory and the rows within a period are not: what is written through one
// row shows at every row that shares its memory and nowhere else. A period as long as the picture gives every
// row memory of its own.
TEST(RowRing, RowsAPeriodApartShareTheirMemory) {
    const struct {
        int width, height, rows;
    } cases[] = {{1920, 1080, 34}, {7, 100, 3},    {1024, 4000, 10},
                 {486, 2400, 444}, {640, 48, 100}, {1, 1, 1}};
    for (const auto& c : cases) {
        RowRing ring;
        const auto picture = ring.take(c.width, c.height, c.rows);
        ASSERT_TRUE(picture) << c.width << "x" << c.height;
        const int period = ring.period();
        EXPECT_GE(period, std::min(c.rows, c.height));
        EXPECT_LE(period, c.height);
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
        EXPECT_GE(picture->rowBytes, c.width * 4);
        // The first and the last byte of each row.
        const auto first = [&](int row) { return picture->pixels + row * picture->rowBytes; };
        const auto last = [&](int row) { return first(row) + c.width * 4 - 1; };
        for (int row = c.height - 1; row >= 0; --row) { // the rows of the first period are written last
            *first(row) = static_cast<std::uint8_t>(row);
            *last(row) = static_cast<std::uint8_t>(row + 1);
        }
        for (int row = 0; row < c.height; ++row) {
            ASSERT_EQ(*first(row), static_cast<std::uint8_t>(row % period)) << c.width << " row " << row;
            ASSERT_EQ(*last(row), static_cast<std::uint8_t>(row % period + 1)) << c.width << " row " << row;
        }
        // Pictures of the same size take the same memory; more rows than the period give a longer one.
        EXPECT_EQ(ring.take(c.width, c.height, std::min(c.rows, period))->pixels, picture->pixels);
        ASSERT_TRUE(ring.take(c.width, c.height, period + 1));
        EXPECT_GE(ring.period(), std::min(period + 1, c.height));
    }
}
