#pragma once

#include "Platform/Media/VideoEncoder.hpp"

namespace tovi::media {

// libx264: preset ultrafast, tune zerolatency, Main profile with CABAC, constant bit rate with a one-second
// buffer, key frames only by count or on request.
std::unique_ptr<VideoEncoder> openH264Encoder(const VideoEncoderSettings& settings);

} // namespace tovi::media
