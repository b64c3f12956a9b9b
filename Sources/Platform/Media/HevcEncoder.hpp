#pragma once

#include "Platform/Media/VideoEncoder.hpp"

namespace tovi::media {

// libx265 (8-bit): preset ultrafast, tune zerolatency, Main profile, key frames only by count or on request.
// Its rate control ignores a bit rate changed while it runs, so each frame's quantiser comes from our own
// QuantiserControl instead.
std::unique_ptr<VideoEncoder> openHevcEncoder(const VideoEncoderSettings& settings);

} // namespace tovi::media
