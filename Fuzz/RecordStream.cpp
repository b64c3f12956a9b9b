// The record stream as the main application sends it, in pieces of any size: records, rejoined access
// units, Annex B split into AVCC, and the parameter sets' parser.

#include "ToviVideo/Avcc.hpp"
#include "ToviVideo/FrameJoiner.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/RecordReader.hpp"
#include "ToviVideo/VideoError.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace tovi::video;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the size of the reads, so that records and pieces are cut everywhere.
    const std::size_t read = 1 + static_cast<std::size_t>(data[0]) * 37;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    RecordReader reader;
    // Small pieces, so that rejoining and giving up on a long access unit are reached by small inputs.
    FrameJoiner joiner(1024, 256 * 1024);
    for (std::size_t at = 0; at < stream.size(); at += read) {
        std::vector<HelperRecord> records;
        try {
            records = reader.feed(stream.subspan(at, std::min(read, stream.size() - at)));
        } catch (const RecordReader::TooLong&) {
            return 0;
        }
        for (const HelperRecord& record : records) {
            if (record.kind != HelperRecord::video) {
                continue;
            }
            for (const Bytes& unit : joiner.take(record.payload).units) {
                const Avcc::Frame frame = Avcc::frame(unit);
                if (!frame.sequenceParameters.empty() && !frame.pictureParameters.empty()) {
                    try {
                        Avcc::formatDescription(frame.sequenceParameters, frame.pictureParameters);
                    } catch (const VideoError&) {
                    }
                }
            }
        }
    }
    return 0;
}
