#pragma once

#include "Platform/Screen/Screen.hpp"
#include "Platform/Screen/X11Connection.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovi::screen {

// The X server's monitors (RandR 1.5) as displays: a display's id is its monitor's name atom. Each call asks
// the server anew on the connection it is given; failures throw ScreenError.

// A monitor: the display, and where it lies on the root window.
struct Monitor {
    Display display;
    int x = 0;
    int y = 0;
};

// Throws unless the server lists monitors.
void requireMonitors(X11Connection& connection);

// The active monitors, in the server's order (the primary one first).
std::vector<Monitor> listMonitors(X11Connection& connection);

// The monitor whose display is `id`, when it is active.
std::optional<Monitor> findMonitor(X11Connection& connection, std::uint32_t id);

} // namespace tovi::screen
