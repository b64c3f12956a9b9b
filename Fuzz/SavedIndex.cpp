// The saved index of Tovi Files, which any program of the user may have changed. What is read is written back
// as the JSON library itself writes that document, and reads back as the same index.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tovi::files::DeviceIndex;
    std::optional<DeviceIndex> index;
    try {
        index = DeviceIndex::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
        return 0; // not an index: the domain starts with an empty one
    }
    const std::string written = index->toJSON();
    if (nlohmann::json::parse(written).dump() != written || !(DeviceIndex::fromJSON(written) == *index)) {
        std::abort();
    }
    return 0;
}
