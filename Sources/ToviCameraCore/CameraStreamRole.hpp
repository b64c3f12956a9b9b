#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi::camera {

// Which of the virtual camera's two streams a stream is: `source` is the one apps read from, `sink` the one
// the camera helper writes into.
enum class CameraStreamRole { source, sink };

namespace streamRole {

inline constexpr std::string_view sourceName = "Tovi Camera";
inline constexpr std::string_view sinkName = "Tovi Camera Input";

struct Found {
    CameraStreamRole role;
    // The stream's name and its direction named different roles; the name won.
    bool disagreed;

    bool operator==(const Found&) const = default;
};

// Decides a stream's role from its direction (0: a client writes into it, 1: a client reads from it) and its
// name; the name wins over the direction. Absent when neither tells.
std::optional<Found> of(std::optional<std::uint32_t> direction, std::optional<std::string_view> name);

} // namespace streamRole

} // namespace tovi::camera
