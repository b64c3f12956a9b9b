/*
 * Converts one Annex B access unit into the decoder's form: parameter sets are collected apart,
 * and slices are joined into one sample in which each slice has a 4-byte length prefix. It also
 * builds the decoder format from the parameter sets.
 */
#include "ToviVideo/Avcc.hpp"

#include "ToviVideo/AnnexB.hpp"
#include "ToviVideo/NalKind.hpp"
#include "ToviVideo/VideoError.hpp"

namespace tovi::video {

Avcc::Frame Avcc::frame(std::span<const std::uint8_t> accessUnit) {
    const auto units = AnnexB::unitsIn(accessUnit, maxUnits);
    Frame frame;
    // unitsIn stops at limit + 1 units, so a larger count here means the access unit is refused
    // whole.
    if (units.size() > maxUnits) {
        frame.tooManyUnits = true;
        return frame;
    }
    std::size_t sampleBytes = 0;
    for (const auto unit : units) {
        // The first pass sizes the sample, so the second pass fills it without reallocating.
        // unit[0] exists because unitsIn returns no empty unit.
        if (NalKind::isSlice(NalKind::of(unit[0]))) {
            sampleBytes += lengthBytes + unit.size();
        }
    }
    frame.sample.reserve(sampleBytes);
    for (const auto unit : units) {
        const std::uint8_t type = NalKind::of(unit[0]);
        if (type == NalKind::sequenceParameters) {
            frame.sequenceParameters.emplace_back(unit.begin(), unit.end());
        } else if (type == NalKind::pictureParameters) {
            frame.pictureParameters.emplace_back(unit.begin(), unit.end());
        } else if (NalKind::isSlice(type)) {
            const auto length = static_cast<std::uint32_t>(unit.size());
            // Big-endian: a slice of 500 bytes (0x1F4) gets the prefix 00 00 01 F4.
            for (int shift = 24; shift >= 0; shift -= 8) {
                frame.sample.push_back(static_cast<std::uint8_t>(length >> shift));
            }
            frame.sample.insert(frame.sample.end(), unit.begin(), unit.end());
            frame.isKey = frame.isKey || type == NalKind::keySlice;
        }
    }
    return frame;
}

std::shared_ptr<const media::H264Format> Avcc::formatDescription(std::vector<Bytes> sequenceParameters,
                                                                 std::vector<Bytes> pictureParameters) {
    auto format = std::make_shared<media::H264Format>();
    if (const std::int32_t status =
            media::H264Format::make(std::move(sequenceParameters), std::move(pictureParameters), *format);
        status != 0) {
        // A nonzero status from make is thrown as a VideoError.
        throw VideoError(status);
    }
    return format;
}

} // namespace tovi::video
