#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"

namespace tovi::media {

// libavcodec's h264 decoder in software: one thread, no frame delay, errors reported rather than concealed,
// pictures converted to 32BGRA with the stream's colour matrix and range. Its logging is silenced.
H264Decompression& libavcodecDecompression();

} // namespace tovi::media
