#include "ToviVideo/VideoError.hpp"

#include <string>

namespace tovi::video {

// Keeps the status both as a number and as its decimal text.
VideoError::VideoError(std::int32_t refused) : std::runtime_error(std::to_string(refused)), status(refused) {}

} // namespace tovi::video
