/*
 * Checks H.264 parameter sets and turns the first SPS into the picture facts a decoder session is
 * made for. make parses every SPS with parseSequenceParameters, collects their ids, and checks
 * that each PPS names one of them. Only after all of that does it move the units into a fresh
 * H264Format and assign it to `format`. A MalformedBits thrown anywhere in parsing becomes
 * status::invalidData. canShareSessionWith compares only the parsed fields a session depends on.
 */
#include "Platform/Media/H264Format.hpp"

#include "Platform/Media/NalBits.hpp"

#include <algorithm>
#include <optional>

namespace tovi::media {

namespace {

// No H.264 level allows a larger picture (MaxFS of level 6.2); anything beyond is refused before a decoder
// would allocate for it.
constexpr std::int64_t maxMacroblocks = 139'264;
// Each side is bounded on its own, so a picture that passes the macroblock count can still be
// refused. For example, 1 x 8192 macroblocks is 8192 macroblocks but 131072 samples high.
constexpr int maxSide = 16'384;
// avcC stores counts in 5 and 8 bits and sizes in 16 bits.
constexpr std::size_t maxSequenceParameterSets = 31;
constexpr std::size_t maxPictureParameterSets = 255;
// Used by isHeaderOf, so a longer unit is refused like a malformed one.
constexpr std::size_t maxUnitBytes = 65'535;

// True for the profile_idc values whose SPS carries chroma format, bit depths, the transform
// bypass flag and scaling matrices. For any other profile those stay at the 4:2:0, 8-bit defaults.
bool hasChromaSyntax(int profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Reads and discards one scaling list. Once `next` reaches 0, no further deltas are read and the
// remaining entries repeat `last`. For example, last 8 with delta -8 gives (8 - 8 + 256) % 256 =
// 0, so the rest of that list costs no bits.
void skipScalingList(NalBitReader& reader, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const auto delta = static_cast<int>(reader.signedCode(-128, 127));
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Rejects an empty or oversized unit, a set forbidden_zero_bit, or a nal_unit_type (low five bits)
// other than `type`. For example, a header byte of 0x67 has 0x67 & 0x1F = 7, an SPS.
bool isHeaderOf(const Bytes& unit, int type) {
    return !unit.empty() && unit.size() <= maxUnitBytes && (unit[0] & 0x80) == 0 && (unit[0] & 0x1F) == type;
}

// The defaults are what an SPS without chroma syntax implies: 4:2:0 at 8 bits.
struct SequenceParameters {
    int id = 0;
    int profile = 0;
    int chromaFormat = 1;
    int lumaBitDepth = 8;
    int chromaBitDepth = 8;
    int codedWidth = 0;
    int codedHeight = 0;
    int width = 0;
    int height = 0;
};

// ITU-T H.264 7.3.2.1.1, up to the cropping window; the VUI that may follow carries nothing a session
// needs and is left unread.
SequenceParameters parseSequenceParameters(const Bytes& unit) {
    if (!isHeaderOf(unit, 7)) {
        throw MalformedBits{};
    }
    // Offset 1 skips the one-byte NAL header that isHeaderOf has checked.
    NalBitReader reader(unit, 1);
    SequenceParameters sps;
    sps.profile = static_cast<int>(reader.bits(8));
    reader.bits(8); // constraint flags
    reader.bits(8); // level
    sps.id = static_cast<int>(reader.unsignedCode(31));
    bool separateColourPlanes = false;
    if (hasChromaSyntax(sps.profile)) {
        sps.chromaFormat = static_cast<int>(reader.unsignedCode(3));
        if (sps.chromaFormat == 3) {
            separateColourPlanes = reader.bit() == 1;
        }
        // The stream codes bit_depth_minus8, so 8 is added back.
        sps.lumaBitDepth = 8 + static_cast<int>(reader.unsignedCode(6));
        sps.chromaBitDepth = 8 + static_cast<int>(reader.unsignedCode(6));
        reader.bit(); // qpprime_y_zero_transform_bypass_flag
        if (reader.bit() == 1) {
            // 4:4:4 adds four lists. The first six lists are 4x4 with 16 entries and the rest are
            // 8x8 with 64 entries.
            const int lists = sps.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (reader.bit() == 1) {
                    skipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }
    // These fields are read only to advance the reader to the picture size.
    reader.unsignedCode(12); // log2_max_frame_num_minus4
    // Type 0 carries one more field, type 1 a cycle of offsets, and type 2 nothing.
    const std::uint32_t orderType = reader.unsignedCode(2);
    if (orderType == 0) {
        reader.unsignedCode(12); // log2_max_pic_order_cnt_lsb_minus4
    } else if (orderType == 1) {
        reader.bit();
        reader.signedCode(INT32_MIN, INT32_MAX);
        reader.signedCode(INT32_MIN, INT32_MAX);
        const std::uint32_t cycle = reader.unsignedCode(255);
        for (std::uint32_t i = 0; i < cycle; ++i) {
            reader.signedCode(INT32_MIN, INT32_MAX);
        }
    }
    reader.unsignedCode(16); // max_num_ref_frames
    reader.bit();            // gaps_in_frame_num_value_allowed_flag
    const std::int64_t widthInMacroblocks = std::int64_t{reader.unsignedCode()} + 1;
    const std::int64_t heightInMapUnits = std::int64_t{reader.unsignedCode()} + 1;
    const bool frameMacroblocksOnly = reader.bit() == 1;
    if (!frameMacroblocksOnly) {
        reader.bit(); // mb_adaptive_frame_field_flag
    }
    reader.bit(); // direct_8x8_inference_flag
    // With field coding, map units are field pairs, so 34 map units give 68 macroblock rows, a
    // coded height of 1088.
    const std::int64_t heightInMacroblocks = heightInMapUnits * (frameMacroblocksOnly ? 1 : 2);
    // A 1920 x 1088 picture is 120 x 68 = 8160 macroblocks, far below the limit.
    if (widthInMacroblocks * heightInMacroblocks > maxMacroblocks || widthInMacroblocks * 16 > maxSide ||
        heightInMacroblocks * 16 > maxSide) {
        throw MalformedBits{};
    }
    sps.codedWidth = static_cast<int>(widthInMacroblocks * 16);
    sps.codedHeight = static_cast<int>(heightInMacroblocks * 16);

    std::int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (reader.bit() == 1) {
        cropLeft = reader.unsignedCode();
        cropRight = reader.unsignedCode();
        cropTop = reader.unsignedCode();
        cropBottom = reader.unsignedCode();
    }
    // Crop units (H.264 7.4.2.1.1): chroma samples where chroma is subsampled, and field pairs for
    // interlaced coding.
    const bool sampledChroma = sps.chromaFormat != 0 && !separateColourPlanes;
    // For example, progressive 4:2:0 has cropUnitY 2, so a bottom offset of 4 turns a coded height
    // of 1088 into 1080.
    const int cropUnitX = sampledChroma && sps.chromaFormat < 3 ? 2 : 1;
    const int cropUnitY = (sampledChroma && sps.chromaFormat == 1 ? 2 : 1) * (frameMacroblocksOnly ? 1 : 2);
    const std::int64_t width = sps.codedWidth - cropUnitX * (cropLeft + cropRight);
    const std::int64_t height = sps.codedHeight - cropUnitY * (cropTop + cropBottom);
    // Offsets that consume the whole coded picture are refused.
    if (width < 1 || height < 1) {
        throw MalformedBits{};
    }
    sps.width = static_cast<int>(width);
    sps.height = static_cast<int>(height);
    return sps;
}

// The start of a PPS (7.3.2.2): its own id and the SPS it refers to.
int referencedSequenceParameters(const Bytes& unit) {
    if (!isHeaderOf(unit, 8)) {
        throw MalformedBits{};
    }
    NalBitReader reader(unit, 1);
    reader.unsignedCode(255); // pic_parameter_set_id
    return static_cast<int>(reader.unsignedCode(31));
}

} // namespace

// The vectors are taken by value so they can be moved into the result. The result is built in a
// local and assigned last, which leaves `format` untouched on every failure path.
std::int32_t H264Format::make(std::vector<Bytes> sequenceParameters, std::vector<Bytes> pictureParameters,
                              H264Format& format) {
    // These limits are the avcC field widths noted above.
    if (sequenceParameters.empty() || pictureParameters.empty() ||
        sequenceParameters.size() > maxSequenceParameterSets ||
        pictureParameters.size() > maxPictureParameterSets) {
        return status::invalidData;
    }
    try {
        std::optional<SequenceParameters> first;
        std::vector<int> ids;
        // Duplicate ids are kept as they come. The first SPS in order supplies the picture fields,
        // not the SPS that a PPS names.
        for (const auto& unit : sequenceParameters) {
            const SequenceParameters sps = parseSequenceParameters(unit);
            ids.push_back(sps.id);
            if (!first) {
                first = sps;
            }
        }
        // For example, SPS ids {0} with a PPS that references SPS 1 gives invalidData.
        for (const auto& unit : pictureParameters) {
            const int id = referencedSequenceParameters(unit);
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                return status::invalidData;
            }
        }
        H264Format made;
        made.sequenceParameters = std::move(sequenceParameters);
        made.pictureParameters = std::move(pictureParameters);
        // `first` is always set here, because at least one SPS exists and any parse failure threw.
        made.profile = first->profile;
        made.chromaFormat = first->chromaFormat;
        made.lumaBitDepth = first->lumaBitDepth;
        made.chromaBitDepth = first->chromaBitDepth;
        made.codedWidth = first->codedWidth;
        made.codedHeight = first->codedHeight;
        made.width = first->width;
        made.height = first->height;
        format = std::move(made);
        return 0;
    } catch (const MalformedBits&) {
        return status::invalidData;
    }
}

// The cropped width and height are not compared, so parameter sets that differ only in cropping
// can share a session.
bool H264Format::canShareSessionWith(const H264Format& other) const {
    return codedWidth == other.codedWidth && codedHeight == other.codedHeight &&
           chromaFormat == other.chromaFormat && lumaBitDepth == other.lumaBitDepth &&
           chromaBitDepth == other.chromaBitDepth && profile == other.profile;
}

} // namespace tovi::media
