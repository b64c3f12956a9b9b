/*
 * Builds an hvcC configuration record from HEVC parameter sets. readSequence parses the first SPS
 * only as far as the bit depths, gathering the profile_tier_level fields, chroma format and
 * depths. makeHvcC writes the fixed header from those facts, then one array each for the VPS, SPS
 * and PPS, with 16-bit counts and lengths. A missing kind of set, a MalformedBits while reading,
 * or a count or unit size over 65535 yields nothing instead of a record.
 */
#include "Platform/Media/HvcC.hpp"

#include "Platform/Media/NalBits.hpp"

#include <cstddef>

namespace tovi::media {

namespace {

// These fields go into the record header at their coded widths. temporalLayers starts at 1, the
// value for a stream without sub-layers.
struct SequenceFacts {
    std::uint8_t profileSpace = 0;
    std::uint8_t tier = 0;
    std::uint8_t profile = 0;
    std::uint32_t compatibility = 0;
    std::uint64_t constraints = 0; // 48 bits
    std::uint8_t level = 0;
    std::uint8_t chromaFormat = 0;
    std::uint8_t lumaDepthMinus8 = 0;
    std::uint8_t chromaDepthMinus8 = 0;
    std::uint8_t temporalLayers = 1;
    bool temporalIdNested = false;
};

// ITU-T H.265 7.3.2.2.1 up to the bit depths.
SequenceFacts readSequence(const Bytes& sps) {
    constexpr std::size_t nalHeaderSize = 2;
    // The HEVC NAL header is two bytes.
    NalBitReader reader(sps, nalHeaderSize);
    SequenceFacts facts;
    reader.bits(4); // sps_video_parameter_set_id
    // This field has three bits, so subLayersMinus1 is at most 7 and the eight-entry flag arrays
    // are indexed only up to 6.
    const int subLayersMinus1 = static_cast<int>(reader.bits(3));
    facts.temporalLayers = static_cast<std::uint8_t>(subLayersMinus1 + 1);
    facts.temporalIdNested = reader.bits(1) != 0;

    // profile_tier_level(1, sps_max_sub_layers_minus1)
    facts.profileSpace = static_cast<std::uint8_t>(reader.bits(2));
    facts.tier = static_cast<std::uint8_t>(reader.bits(1));
    facts.profile = static_cast<std::uint8_t>(reader.bits(5));
    facts.compatibility = static_cast<std::uint32_t>(reader.bits(32));
    facts.constraints = reader.bits(48);
    facts.level = static_cast<std::uint8_t>(reader.bits(8));
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int index = 0; index < subLayersMinus1; ++index) {
        profilePresent[index] = reader.bits(1) != 0;
        levelPresent[index] = reader.bits(1) != 0;
    }
    // When sub-layers exist, the flag pairs are padded to eight. For example, subLayersMinus1 2
    // reads 2 flag pairs and then 6 reserved 2-bit fields, 16 bits in all.
    if (subLayersMinus1 > 0) {
        for (int index = subLayersMinus1; index < 8; ++index) {
            reader.bits(2); // reserved_zero_2bits
        }
    }
    for (int index = 0; index < subLayersMinus1; ++index) {
        if (profilePresent[index]) {
            // Each present sub-layer profile is 88 bits, read as two 44-bit pieces.
            reader.bits(44);
            reader.bits(44);
        }
        if (levelPresent[index]) {
            reader.bits(8);
        }
    }

    reader.unsignedCode(); // sps_seq_parameter_set_id
    const std::uint32_t chromaFormat = reader.unsignedCode(3);
    if (chromaFormat == 3) {
        reader.bits(1); // separate_colour_plane_flag
    }
    reader.unsignedCode(); // pic_width_in_luma_samples
    reader.unsignedCode(); // pic_height_in_luma_samples
    if (reader.bits(1) != 0) {
        for (int side = 0; side < 4; ++side) {
            reader.unsignedCode(); // conformance window offsets
        }
    }
    // A bound of 7 keeps each value inside the three low bits the record leaves after 0xF8.
    const std::uint32_t lumaDepth = reader.unsignedCode(7);
    const std::uint32_t chromaDepth = reader.unsignedCode(7);
    facts.chromaFormat = static_cast<std::uint8_t>(chromaFormat);
    facts.lumaDepthMinus8 = static_cast<std::uint8_t>(lumaDepth);
    facts.chromaDepthMinus8 = static_cast<std::uint8_t>(chromaDepth);
    return facts;
}

// Writes the low `bytes` bytes of value, most significant first. For example, put(0xF000, 2)
// appends F0 00.
void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
    }
}

} // namespace

std::optional<Bytes> makeHvcC(const ParameterSets& sets) {
    if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty()) {
        return std::nullopt;
    }
    std::optional<SequenceFacts> facts;
    try {
        facts = readSequence(sets.sps.front());
    } catch (const MalformedBits&) {
        return std::nullopt;
    }

    Bytes record;
    record.push_back(1); // configurationVersion
    // Packs profile space (2 bits), tier (1 bit) and profile_idc (5 bits). For example, space 0,
    // tier 0 and profile 1 give 0x01.
    record.push_back(static_cast<std::uint8_t>(facts->profileSpace << 6 | facts->tier << 5 | facts->profile));
    put(record, facts->compatibility, 4);
    put(record, facts->constraints, 6);
    record.push_back(facts->level);
    put(record, 0xF000, 2); // reserved bits, min_spatial_segmentation_idc 0 (not known)
    record.push_back(0xFC); // reserved bits, parallelismType 0 (not known)
    // The top six bits are reserved ones and the low two hold chroma_format_idc.
    record.push_back(static_cast<std::uint8_t>(0xFC | facts->chromaFormat));
    record.push_back(static_cast<std::uint8_t>(0xF8 | facts->lumaDepthMinus8));
    record.push_back(static_cast<std::uint8_t>(0xF8 | facts->chromaDepthMinus8));
    put(record, 0, 2); // avgFrameRate: not given
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3
    record.push_back(static_cast<std::uint8_t>((facts->temporalLayers & 7) << 3 |
                                               (facts->temporalIdNested ? 1 : 0) << 2 | 3));

    // The HEVC NAL unit types of the VPS, SPS and PPS, written in that order.
    const std::pair<int, const std::vector<Bytes>*> arrays[] = {
        {32, &sets.vps}, {33, &sets.sps}, {34, &sets.pps}};
    record.push_back(static_cast<std::uint8_t>(std::size(arrays)));
    for (const auto& [type, units] : arrays) {
        // A count or size over 16 bits cannot be written, so the partly built record is dropped
        // and nothing is returned.
        if (units->size() > 0xFFFF) {
            return std::nullopt;
        }
        record.push_back(static_cast<std::uint8_t>(0x80 | type)); // array_completeness 1
        put(record, units->size(), 2);
        for (const Bytes& unit : *units) {
            if (unit.size() > 0xFFFF) {
                return std::nullopt;
            }
            put(record, unit.size(), 2);
            record.insert(record.end(), unit.begin(), unit.end());
        }
    }
    return record;
}

} // namespace tovi::media
