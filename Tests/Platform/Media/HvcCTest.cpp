/*
 * Checks makeHvcC. A local BitWriter builds HEVC SPS units of a chosen shape, adding
 * emulation-prevention bytes. The test checks that the record's fixed header carries the profile,
 * compatibility flags, level, chroma format, bit depths and temporal layer count read from that
 * SPS. It also checks that the VPS, SPS and PPS arrays follow, each marked complete and holding
 * every unit unchanged. A missing set kind or an unreadable SPS must yield no record.
 */
#include "Platform/Media/HvcC.hpp"

#include <gtest/gtest.h>

using namespace tovi::media;

namespace {

// Writes the bits of an RBSP, then makes a NAL unit of it with emulation-prevention bytes inserted.
class BitWriter {
public:
    // Appends the low count bits of value, most significant bit first.
    void bits(std::uint64_t value, int count) {
        for (int index = count - 1; index >= 0; --index) {
            bits_.push_back(((value >> index) & 1) != 0);
        }
    }
    // Writes unsigned Exp-Golomb: value + 1 in length + 1 bits, after length zeros. For example, 3
    // becomes coded 4 (binary 100) with length 2, giving "00100".
    void unsignedCode(std::uint32_t value) {
        const std::uint64_t coded = std::uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        bits(0, length);
        bits(coded, length + 1);
    }
    // Ends the RBSP with the stop bit and zero padding to a byte boundary. It then emits a
    // two-byte header (type << 1, then 1) followed by the payload bytes.
    Bytes nalUnit(std::uint8_t type) {
        bits(1, 1); // rbsp_stop_one_bit
        while (bits_.size() % 8 != 0) {
            bits_.push_back(false);
        }
        Bytes unit{static_cast<std::uint8_t>(type << 1), 1};
        int zeros = 0;
        for (std::size_t at = 0; at < bits_.size(); at += 8) {
            std::uint8_t byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                byte = static_cast<std::uint8_t>(byte << 1 | (bits_[at + bit] ? 1 : 0));
            }
            // After two zero bytes, any byte of 0 to 3 gets a 03 inserted before it, so 00 00 01
            // is written as 00 00 03 01. The zero count restarts after the insertion.
            if (zeros >= 2 && byte <= 3) {
                unit.push_back(3);
                zeros = 0;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            unit.push_back(byte);
        }
        return unit;
    }

private:
    std::vector<bool> bits_;
};

// Defaults give a single-layer 4:2:0 8-bit SPS with no conformance window; each case overrides
// only what it tests.
struct SpsShape {
    int subLayersMinus1 = 0;
    std::uint32_t compatibility = 0x60000000;
    int level = 93;
    std::uint32_t chromaFormat = 1;
    bool conformanceWindow = false;
    std::uint32_t lumaDepthMinus8 = 0;
    std::uint32_t chromaDepthMinus8 = 0;
};

Bytes makeSps(const SpsShape& shape) {
    BitWriter w;
    w.bits(0, 4); // sps_video_parameter_set_id
    w.bits(static_cast<std::uint64_t>(shape.subLayersMinus1), 3);
    w.bits(1, 1); // sps_temporal_id_nesting_flag
    w.bits(0, 2); // general_profile_space
    w.bits(0, 1); // general_tier_flag
    w.bits(1, 5); // general_profile_idc: Main
    w.bits(shape.compatibility, 32);
    // Six zero bytes of constraint flags guarantee runs of zeros, so the writer must insert
    // emulation-prevention bytes inside the profile.
    w.bits(0, 48); // constraint flags: zeros, so emulation prevention is needed
    w.bits(static_cast<std::uint64_t>(shape.level), 8);
    // Only the first sub-layer declares a profile, and every sub-layer declares a level.
    for (int layer = 0; layer < shape.subLayersMinus1; ++layer) {
        w.bits(layer == 0 ? 1 : 0, 1); // sub_layer_profile_present_flag
        w.bits(1, 1);                  // sub_layer_level_present_flag
    }
    // When there are sub-layers, two reserved bits are written for each index from subLayersMinus1
    // up to 8.
    if (shape.subLayersMinus1 > 0) {
        for (int layer = shape.subLayersMinus1; layer < 8; ++layer) {
            w.bits(0, 2);
        }
    }
    // The first sub-layer's profile takes 88 bits (two 44-bit runs of ones), and each sub-layer
    // then has a level byte.
    for (int layer = 0; layer < shape.subLayersMinus1; ++layer) {
        if (layer == 0) {
            w.bits(0x7FFFFFFFFFFull, 44);
            w.bits(0x7FFFFFFFFFFull, 44);
        }
        w.bits(0xAA, 8);
    }
    w.unsignedCode(0); // sps_seq_parameter_set_id
    w.unsignedCode(shape.chromaFormat);
    // The extra bit present for chroma format 3 is written as zero.
    if (shape.chromaFormat == 3) {
        w.bits(0, 1);
    }
    // The picture is 1280 by 720.
    w.unsignedCode(1280);
    w.unsignedCode(720);
    w.bits(shape.conformanceWindow ? 1 : 0, 1);
    if (shape.conformanceWindow) {
        // Left, right, top and bottom offsets, with 4 on the right and bottom.
        for (std::uint32_t offset : {0u, 4u, 0u, 4u}) {
            w.unsignedCode(offset);
        }
    }
    w.unsignedCode(shape.lumaDepthMinus8);
    w.unsignedCode(shape.chromaDepthMinus8);
    w.unsignedCode(4); // more follows in a real set; the record does not need it
    return w.nalUnit(33);
}

// The VPS and PPS units are short byte strings copied unchanged. Two PPS units make the PPS array
// count 2, which shows that every unit is carried over.
ParameterSets setsWith(Bytes sps) {
    ParameterSets sets;
    sets.codec = VideoCodec::hevc;
    sets.vps = {{0x40, 0x01, 0x0C, 0x01}};
    sets.sps = {std::move(sps)};
    sets.pps = {{0x44, 0x01, 0xC1, 0x72}, {0x44, 0x01, 0xC1, 0x73, 0x00}};
    return sets;
}

} // namespace

TEST(HvcC, CarriesTheSequenceFactsAndCompleteArraysOfEverySet) {
    struct Case {
        const char* name;
        SpsShape shape;
        int temporalLayers;
    };
    const Case cases[] = {
        {"plain", {}, 1},
        {"three temporal layers with sub-layer profile and levels", {.subLayersMinus1 = 2}, 3},
        {"4:4:4 10-bit with a conformance window",
         {.chromaFormat = 3, .conformanceWindow = true, .lumaDepthMinus8 = 2, .chromaDepthMinus8 = 2},
         1},
        {"all-zero compatibility flags (emulation prevention inside the profile)", {.compatibility = 0}, 1},
    };
    for (const auto& c : cases) {
        const ParameterSets sets = setsWith(makeSps(c.shape));
        const auto record = makeHvcC(sets);
        ASSERT_TRUE(record) << c.name;
        const Bytes& r = *record;
        // The fixed part of the record is 23 bytes; the array count is at 22.
        ASSERT_GE(r.size(), 23u) << c.name;
        EXPECT_EQ(r[0], 1) << c.name;
        EXPECT_EQ(r[1], 0x01) << c.name << ": profile space 0, tier 0, Main";
        const std::uint32_t compatibility =
            std::uint32_t{r[2]} << 24 | std::uint32_t{r[3]} << 16 | std::uint32_t{r[4]} << 8 | r[5];
        EXPECT_EQ(compatibility, c.shape.compatibility) << c.name;
        for (int at = 6; at < 12; ++at) {
            EXPECT_EQ(r[at], 0) << c.name << ": constraint byte " << at;
        }
        EXPECT_EQ(r[12], c.shape.level) << c.name;
        // These bytes have their reserved bits set to one and their value fields zero.
        EXPECT_EQ(r[13], 0xF0) << c.name;
        EXPECT_EQ(r[15], 0xFC) << c.name;
        EXPECT_EQ(r[16], 0xFC | c.shape.chromaFormat) << c.name;
        EXPECT_EQ(r[17], 0xF8 | c.shape.lumaDepthMinus8) << c.name;
        EXPECT_EQ(r[18], 0xF8 | c.shape.chromaDepthMinus8) << c.name;
        // Byte 21 holds the temporal layer count in bits 3 to 5, the nesting flag 0x04, and length
        // size minus one (3, for 4-byte lengths) in the low bits.
        EXPECT_EQ(r[21], (c.temporalLayers << 3) | 0x04 | 0x03)
            << c.name << ": layers, nested, 4-byte lengths";

        // Arrays: VPS, SPS, PPS, each complete, each unit as given.
        ASSERT_EQ(r[22], 3) << c.name;
        // The arrays start right after the 23-byte fixed part.
        std::size_t at = 23;
        const std::pair<int, const std::vector<Bytes>*> expected[] = {
            {32, &sets.vps}, {33, &sets.sps}, {34, &sets.pps}};
        for (const auto& [type, units] : expected) {
            ASSERT_LT(at + 3, r.size()) << c.name;
            // 0x80 marks the array as complete; the low bits are the NAL type (32 VPS, 33 SPS, 34
            // PPS).
            EXPECT_EQ(r[at], 0x80 | type) << c.name;
            // Each array gives a 16-bit big-endian count of its units.
            ASSERT_EQ((r[at + 1] << 8 | r[at + 2]), static_cast<int>(units->size())) << c.name;
            at += 3;
            for (const Bytes& unit : *units) {
                // Each unit is preceded by its 16-bit big-endian length.
                const std::size_t length = static_cast<std::size_t>(r[at] << 8 | r[at + 1]);
                ASSERT_EQ(length, unit.size()) << c.name;
                EXPECT_EQ(Bytes(r.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                r.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)),
                          unit)
                    << c.name;
                at += 2 + length;
            }
        }
        // Nothing may follow the three arrays.
        EXPECT_EQ(at, r.size()) << c.name;
    }
}

TEST(HvcC, IsNotMadeWithoutEveryKindOfSetOrFromAnUnreadableSequenceSet) {
    const Bytes sps = makeSps({});
    struct Case {
        const char* name;
        ParameterSets sets;
    };
    ParameterSets noVps = setsWith(sps);
    noVps.vps.clear();
    ParameterSets noSps = setsWith(sps);
    noSps.sps.clear();
    ParameterSets noPps = setsWith(sps);
    noPps.pps.clear();
    // Eight bytes end inside the profile fields, and two bytes are just the header. A luma depth
    // of 8 + 9 = 17 is out of range.
    const Case cases[] = {
        {"no VPS", noVps},
        {"no SPS", noSps},
        {"no PPS", noPps},
        {"SPS cut inside the profile", setsWith(Bytes(sps.begin(), sps.begin() + 8))},
        {"SPS with only its header", setsWith(Bytes(sps.begin(), sps.begin() + 2))},
        {"bit depth out of range", setsWith(makeSps({.lumaDepthMinus8 = 9}))},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(makeHvcC(c.sets)) << c.name;
    }
}
