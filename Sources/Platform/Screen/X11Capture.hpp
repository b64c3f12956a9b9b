#pragma once

#include "Platform/Screen/Screen.hpp"
#include "Platform/Screen/X11Connection.hpp"
#include "Platform/Screen/X11Monitors.hpp"

#include <memory>

namespace tovi::screen {

// The capture of one monitor on a connection of its own, read on a thread of its own: a picture is read
// (through SharedImage where the server shares memory, else with plain GetImage) only after DAMAGE reports a
// change inside the monitor or the pointer moved over it, the pointer is drawn from XFIXES' cursor image, and
// the picture, scaled to the settings' size, is stamped on the frame grid of the settings' rate. Throws
// ScreenError when the server lacks what it needs.
std::unique_ptr<DisplayCapture> makeX11Capture(std::unique_ptr<X11Connection> connection, Monitor monitor,
                                               const CaptureSettings& settings, CaptureHandlers handlers);

} // namespace tovi::screen
