// The camera broker's packets as either side reads them. A packet that decodes is one the encoder writes
// again byte for byte: each message has one form.

#include "ToviCameraCore/BrokerProtocol.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace tovi::camera::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = std::as_bytes(std::span(data, size));
    Message message;
    try {
        message = decode(packet);
    } catch (const ProtocolError&) {
        return 0;
    }
    const std::vector<std::byte> again = encode(message);
    if (!std::equal(again.begin(), again.end(), packet.begin(), packet.end())) {
        __builtin_trap();
    }
    carriesDescriptor(message);
    return 0;
}
