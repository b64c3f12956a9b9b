// The payloads of the size and preview records.

#include "ToviVideo/HelperSize.hpp"
#include "ToviVideo/PreviewFile.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    if (const auto parsed = tovi::video::HelperSize::parse(payload)) {
        // What is read is what it writes back.
        if (tovi::video::HelperSize::parse(parsed->payload()) != parsed) {
            __builtin_trap();
        }
    }
    tovi::video::PreviewFile::parse(payload);
    return 0;
}
