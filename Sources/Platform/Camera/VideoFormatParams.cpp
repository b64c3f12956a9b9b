/*
 * Builds into one fixed byte buffer the SPA pods a PipeWire video stream offers: one EnumFormat
 * per size, then a Buffers param once a size is negotiated. It also parses a negotiated format
 * back to its size. Each build writes the buffer from its start again, so the pods of the previous
 * build are overwritten.
 */
#include "Platform/Camera/VideoFormatParams.hpp"

#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace tovi::camera {

namespace {

// Preferred buffer count; the Buffers param lets the peer choose from 2 to 8.
constexpr std::uint32_t bufferCount = 4;

} // namespace

void VideoFormatParams::build(const std::vector<Size>& sizes, std::int32_t framesPerSecond,
                              std::optional<Size> negotiated) {
    // The builder writes from the start of the 4096-byte buffer, so all pods of one build must fit
    // in it.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes_.data(), std::uint32_t(bytes_.size()));
    pods_.clear();
    for (const Size& size : sizes) {
        const spa_rectangle rectangle{std::uint32_t(size.width), std::uint32_t(size.height)};
        // The frame rate is a whole number per second: 30 gives 30/1.
        const spa_fraction rate{std::uint32_t(framesPerSecond), 1};
        // The format choice lists BGRx as the default, then BGRx and BGRA as the alternatives.
        pods_.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rectangle), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&rate))));
    }
    if (negotiated) {
        // Both formats use 4 bytes per pixel, so a 640x480 frame has stride 2560 and size 2560*480
        // = 1228800 bytes, in one block.
        const std::uint32_t stride = std::uint32_t(negotiated->width) * 4;
        // Buffers may be memfd-backed or plain memory, given as a flag set.
        pods_.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(bufferCount, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * std::uint32_t(negotiated->height)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))));
    }
}

std::optional<VideoFormatParams::Size> VideoFormatParams::rawVideoSize(const spa_pod* format) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    // A null, unparsable or non-raw-video format gives no size.
    if (!format || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0) {
        return std::nullopt;
    }
    return Size{std::int32_t(info.size.width), std::int32_t(info.size.height)};
}

} // namespace tovi::camera
