/*
 * Checks NalBitReader: skipping the header bytes and emulation-prevention bytes, reading
 * fixed-width fields and Exp-Golomb codes, and throwing MalformedBits on overlong or truncated
 * codes, values outside a given bound, and reads past the end.
 */
#include "Platform/Media/NalBits.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using tovi::media::MalformedBits;
using tovi::media::NalBitReader;

namespace {

// Packs a string of '0' and '1' into bytes, padding the last with zeros.
std::vector<std::uint8_t> packed(const std::string& bits) {
    // Byte count rounds up, so 5 bits take one byte.
    std::vector<std::uint8_t> bytes((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
    }
    return bytes;
}

TEST(NalBitReader, SkipsTheHeaderAndEveryEmulationPreventionByte) {
    // Header 0x67, then 00 00 03 01 00 00 03 00 03: each 03 after two zeros goes; the last one stays, as
    // only one zero stands before it once the 03 before that is gone.
    const std::vector<std::uint8_t> unit = {0x67, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x03};
    // The second argument is the number of header bytes to skip.
    NalBitReader reader(unit, 1);
    // With the two 03 bytes removed, the payload is 00 00 01 00 00 00 03, which is 56 bits. That
    // is exactly 32 plus 24, so the next bit read throws.
    EXPECT_EQ(reader.bits(32), 0x00000100u);
    EXPECT_EQ(reader.bits(24), 0x000003u);
    EXPECT_THROW(reader.bit(), MalformedBits);
}

TEST(NalBitReader, ReadsExpGolombCodes) {
    struct Case {
        std::string bits;
        std::uint32_t unsignedValue;
        std::int64_t signedValue;
    };
    // Signed codes map k to (k + 1) / 2 with alternating sign, so 1 → 1, 2 → −1 and 7 → 4. The
    // 31-zero case is the largest accepted, 0xFFFFFFFE.
    const Case cases[] = {
        {"1", 0, 0},       {"010", 1, 1},
        {"011", 2, -1},    {"00100", 3, 2},
        {"0001000", 7, 4}, {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, -0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const auto bytes = packed(c.bits);
        NalBitReader unsignedReader(bytes, 0);
        EXPECT_EQ(unsignedReader.unsignedCode(), c.unsignedValue);
        NalBitReader signedReader(bytes, 0);
        EXPECT_EQ(signedReader.signedCode(), c.signedValue);
    }
}

TEST(NalBitReader, RefusesCodesLongerThan32BitsCutShortOrOutOfTheirRange) {
    // 32 leading zeros is more than any 32-bit code can have.
    const auto tooManyZeros = packed(std::string(32, '0') + "1");
    EXPECT_THROW(NalBitReader(tooManyZeros, 0).unsignedCode(), MalformedBits);
    const auto cutShort = packed("00000001"); // seven more bits needed
    EXPECT_THROW(NalBitReader(cutShort, 0).unsignedCode(), MalformedBits);

    const auto four = packed("00101"); // ue 4, se -2
    // The bound is inclusive: 4 passes a maximum of 4 but not 3. signedCode takes a minimum and a
    // maximum.
    EXPECT_EQ(NalBitReader(four, 0).unsignedCode(4), 4u);
    EXPECT_THROW(NalBitReader(four, 0).unsignedCode(3), MalformedBits);
    EXPECT_EQ(NalBitReader(four, 0).signedCode(-2, 0), -2);
    EXPECT_THROW(NalBitReader(four, 0).signedCode(-1, 1), MalformedBits);
}

} // namespace
