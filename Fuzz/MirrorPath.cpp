// The whole mirror path in memory: records, the decoder (libavcodec), the fitter and three slots of 160 × 120
// in a buffer, as ToviDecode mirror runs them.

#include "Platform/Media/LibavcodecDecompression.hpp"
#include "ToviDecode/Mirror.hpp"
#include "ToviVideo/RecordReader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace tovi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int side = 160;
    constexpr int other = 120;
    static std::vector<std::uint8_t> memory(
        static_cast<std::size_t>(video::PictureSlots::fileBytes(side, other)));
    bool failed = false;
    decode::Mirror mirror(
        std::make_unique<video::PictureSlots>(memory.data(), side, other, 0, nullptr), {side, other},
        [](std::string_view) {}, [](const std::string&) {}, [&failed](const std::string&) { failed = true; },
        media::libavcodecDecompression(), [] { return std::uint64_t{0}; });
    video::RecordReader reader;
    try {
        for (const video::HelperRecord& record : reader.feed(std::span(data, size))) {
            if (failed) {
                break; // the program ends here
            }
            mirror.take(record);
        }
    } catch (const video::RecordReader::TooLong&) {
    }
    return 0;
}
