/*
 * Checks HelperRecord's wire form: one kind byte, a big-endian 32-bit payload length, then the
 * payload. Also checks RecordReader, which takes bytes in pieces of any size and returns the
 * records they complete. The reader keeps a partial record between calls and accepts payloads up
 * to 16,777,216 bytes. For a longer length it throws TooLong and keeps refusing afterwards.
 */
#include "ToviVideo/RecordReader.hpp"

#include "TestStreams.hpp"
#include "ToviVideo/HelperRecord.hpp"

#include <gtest/gtest.h>

using tovi::testing::joined;
using tovi::video::Bytes;
using tovi::video::HelperRecord;
using tovi::video::RecordReader;

namespace {

// Five header bytes: kind, then `length` most significant byte first, so 16,777,217 gives 1, 01 00
// 00 01.
Bytes header(std::uint8_t kind, std::uint32_t length) {
    return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

} // namespace

TEST(HelperRecord, WireFormIsKindBigEndianCountAndPayload) {
    EXPECT_EQ((HelperRecord{2, {0xAA, 0xBB}}.bytes()), (Bytes{2, 0, 0, 0, 2, 0xAA, 0xBB}));
    EXPECT_EQ((HelperRecord{4, {}}.bytes()), (Bytes{4, 0, 0, 0, 0}));
    // 0x012345 = 74,565 payload bytes give the length bytes 00 01 23 45.
    const Bytes large(0x012345, 7);
    const Bytes wire = HelperRecord{1, large}.bytes();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{1, 0x00, 0x01, 0x23, 0x45}));
    EXPECT_EQ(wire.size(), 5 + large.size());
}

TEST(RecordReader, AHeaderSplitAfterTheKindByteCompletesOnTheSecondRead) {
    RecordReader reader;
    const Bytes wire = HelperRecord{1, {9, 8, 7}}.bytes();
    // One byte of the five-byte header is not a record yet, but it is kept as a partial one.
    EXPECT_TRUE(reader.feed(std::span(wire).first(1)).empty());
    EXPECT_TRUE(reader.hasPartialRecord());
    const auto records = reader.feed(std::span(wire).subspan(1));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (HelperRecord{1, {9, 8, 7}}));
    EXPECT_FALSE(reader.hasPartialRecord());
}

TEST(RecordReader, RecordsCutAnywhereComeOutWholeAndInOrder) {
    const Bytes stream = joined({HelperRecord{1, {1, 2, 3}}.bytes(), HelperRecord{2, {}}.bytes(),
                                 HelperRecord{1, Bytes(300, 0x55)}.bytes(), HelperRecord{9, {4}}.bytes()});
    // A step of 1 splits every header, 5 matches the header size, and 1000 takes the whole
    // 324-byte stream at once.
    for (std::size_t step : {1u, 2u, 4u, 5u, 7u, 64u, 1000u}) {
        RecordReader reader;
        std::vector<HelperRecord> records;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            for (auto& record :
                 reader.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)))) {
                records.push_back(std::move(record));
            }
        }
        ASSERT_EQ(records.size(), 4u) << "step " << step;
        EXPECT_EQ(records[0].payload, (Bytes{1, 2, 3}));
        EXPECT_EQ(records[1], (HelperRecord{2, {}}));
        EXPECT_EQ(records[2].payload, Bytes(300, 0x55));
        EXPECT_EQ(records[3], (HelperRecord{9, {4}})) << "kinds it does not know pass through";
        EXPECT_FALSE(reader.hasPartialRecord());
    }
}

TEST(RecordReader, ThreeRecordsWithTheThirdCutInItsPayload) {
    const Bytes third = HelperRecord{1, {7, 7, 7, 7}}.bytes();
    // The first seven bytes of the third record are its header and two of its four payload bytes.
    const Bytes first = joined({HelperRecord{1, {1}}.bytes(), HelperRecord{2, {2, 2}}.bytes(),
                                Bytes(third.begin(), third.begin() + 7)});
    RecordReader reader;
    EXPECT_EQ(reader.feed(first).size(), 2u);
    EXPECT_TRUE(reader.hasPartialRecord());
    const auto rest = reader.feed(std::span(third).subspan(7));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload, (Bytes{7, 7, 7, 7}));
}

TEST(RecordReader, TheLongestPayloadIsAcceptedAndOneByteMoreIsOutOfStep) {
    RecordReader accepting;
    // 16,777,216 is 2^24: a header announcing that much is taken as the start of a record.
    EXPECT_TRUE(accepting.feed(header(1, 16'777'216)).empty());
    EXPECT_TRUE(accepting.hasPartialRecord());

    // A record completed earlier in the same call is not handed out, and nothing is lost from the buffer.
    RecordReader refusing;
    // A complete one-byte record followed by a header announcing one byte past the limit.
    const Bytes stream = joined({HelperRecord{1, {1}}.bytes(), header(1, 16'777'217)});
    try {
        refusing.feed(stream);
        FAIL() << "no TooLong";
    } catch (const RecordReader::TooLong& tooLong) {
        EXPECT_EQ(tooLong.length, 16'777'217);
    }
    EXPECT_TRUE(refusing.hasPartialRecord());
    // Once refused, the reader throws again even when fed nothing.
    EXPECT_THROW(refusing.feed(Bytes{}), RecordReader::TooLong);
}

TEST(RecordReader, ALengthOfZeroIsARecordWithAnEmptyPayload) {
    RecordReader reader;
    // A zero length completes the record with the header alone.
    const auto records = reader.feed(header(3, 0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (HelperRecord{3, {}}));
}
