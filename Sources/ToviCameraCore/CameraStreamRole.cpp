/*
 * Resolves a stream's role from its name first and its direction second, and reports when the two
 * point different ways.
 */
#include "ToviCameraCore/CameraStreamRole.hpp"

namespace tovi::camera::streamRole {

std::optional<Found> of(std::optional<std::uint32_t> direction, std::optional<std::string_view> name) {
    std::optional<CameraStreamRole> byName;
    if (name == sinkName) {
        byName = CameraStreamRole::sink;
    } else if (name == sourceName) {
        byName = CameraStreamRole::source;
    }
    std::optional<CameraStreamRole> byDirection;
    // Directions other than 0 and 1 tell nothing, as if absent.
    if (direction == 0u) {
        byDirection = CameraStreamRole::sink;
    } else if (direction == 1u) {
        byDirection = CameraStreamRole::source;
    }
    if (byName) {
        // Disagreement needs both known: direction 1 with the name "Tovi Camera Input" gives sink,
        // disagreed.
        return Found{*byName, byDirection.has_value() && *byDirection != *byName};
    }
    if (byDirection) {
        return Found{*byDirection, false};
    }
    return std::nullopt;
}

} // namespace tovi::camera::streamRole
