#pragma once

#include "Platform/Media/SelfTestEncoder.hpp"

namespace tovi::media {

// libx264, used directly: one thread, no B-frames, no scene-cut key frames, AVCC output with the parameter
// sets out of band, logging off. Pictures go to I420 (BT.601, limited range) with libyuv.
SelfTestEncoders& x264SelfTestEncoders();

} // namespace tovi::media
