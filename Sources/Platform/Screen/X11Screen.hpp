#pragma once

#include "Platform/Screen/Screen.hpp"

#include <string>

namespace tovi::screen {

// The X server that `displayName` names (DISPLAY when empty), through xcb. A display is a RandR 1.5 monitor
// and its id is the monitor's name atom. Pictures are read with MIT-SHM where the server shares memory with
// us (else with plain GetImage), only after DAMAGE reports a change inside the monitor, and the pointer is
// drawn from XFIXES' cursor image.
std::unique_ptr<Screen> makeX11Screen(std::string displayName = {});

} // namespace tovi::screen
