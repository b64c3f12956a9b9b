#pragma once

#include <cstdint>
#include <stdexcept>

namespace tovi::video {

// A refusal by the codec layer, carrying its status; its text is the status in decimal.
struct VideoError : std::runtime_error {
    explicit VideoError(std::int32_t refused);
    std::int32_t status;
};

} // namespace tovi::video
