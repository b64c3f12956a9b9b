// The saved index of Tovi Files, which any program of the user may have changed. It is read as a file comes,
// in pieces, by a JSON reader of its own: read in pieces of other sizes it is the same index (or refused
// alike), and what it takes the JSON library takes as JSON too. What is read is written back as the JSON
// library itself writes that document, and reads back as the same index.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace {

using tovi::files::DeviceIndex;

std::optional<DeviceIndex> readInPieces(std::string_view input, std::size_t first) {
    std::size_t piece = first;
    try {
        return DeviceIndex::readJSON([&](std::span<char> into) {
            const std::size_t count = std::min({into.size(), input.size(), piece});
            std::copy_n(input.data(), count, into.data());
            input.remove_prefix(count);
            piece = piece * 7 % 13 + 1;
            return count;
        });
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<DeviceIndex> index;
    try {
        index = DeviceIndex::fromJSON(input);
    } catch (const std::invalid_argument&) {
        // not an index: the domain starts with an empty one
    }
    const std::optional<DeviceIndex> pieced = readInPieces(input, 1 + size % 5);
    if (index.has_value() != pieced.has_value() || (index && !(*pieced == *index))) {
        std::abort();
    }
    // The reader is a JSON reader of its own: what it takes, the JSON library takes too.
    if (index && !nlohmann::json::accept(input)) {
        std::abort();
    }
    if (!index) {
        return 0;
    }
    const std::string written = index->toJSON();
    if (nlohmann::json::parse(written).dump() != written || !(DeviceIndex::fromJSON(written) == *index)) {
        std::abort();
    }
    return 0;
}
