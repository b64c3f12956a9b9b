#pragma once

#include <cstdint>
#include <vector>

namespace tovi::video {

// An owned byte buffer.
using Bytes = std::vector<std::uint8_t>;

} // namespace tovi::video
