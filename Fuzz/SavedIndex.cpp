// The saved index of Tovi Files, which any program of the user may have changed.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto index =
            tovi::files::DeviceIndex::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
        index.toJSON();
    } catch (const std::invalid_argument&) {
        // Not an index: the domain starts with an empty one.
    }
    return 0;
}
