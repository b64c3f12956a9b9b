#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::camera {

struct CameraSize {
    std::int32_t width;
    std::int32_t height;
    bool operator==(const CameraSize&) const = default;
};

// The camera's formats and identifiers. The position in `sizes` is the format index everywhere; the three
// identifiers never change between runs, so apps and the helper find the same device after every restart.
namespace cameraFormat {

inline constexpr std::array<CameraSize, 2> sizes{{{1920, 1080}, {1280, 720}}};
inline constexpr std::string_view deviceID = "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B01";
inline constexpr std::string_view sourceID = "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B02";
inline constexpr std::string_view sinkID = "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B03";
// Frames per second of both formats.
inline constexpr std::int32_t framesPerSecond = 30;

} // namespace cameraFormat

// The camera's use as the extension publishes it: "idle", or "in-use W H" while apps stream.
namespace cameraUse {

// The PipeWire node property that carries the text.
inline constexpr std::string_view property = "tovi.camera.use";

std::string value(std::int64_t clients, CameraSize size);

} // namespace cameraUse

} // namespace tovi::camera
