/*
 * Rejects settings no encoder takes (odd or tiny sizes, no frame rate or bit rate) before choosing
 * the opener.
 */
#include "Platform/Media/VideoEncoder.hpp"

#include "Platform/Media/H264Encoder.hpp"
#include "Platform/Media/HevcEncoder.hpp"

namespace tovi::media {

std::unique_ptr<VideoEncoder> openVideoEncoder(const VideoEncoderSettings& settings) {
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
        settings.fps < 1 || settings.bitrate < 1) {
        throw VideoEncoderError("no encoder for these settings", -1);
    }
    // Any codec other than h264 opens HEVC.
    return settings.codec == VideoCodec::h264 ? openH264Encoder(settings) : openHevcEncoder(settings);
}

} // namespace tovi::media
