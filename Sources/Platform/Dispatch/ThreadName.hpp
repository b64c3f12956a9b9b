#pragma once

#include <string>
#include <string_view>

namespace tovi::dispatch {

// The name a thread shows in top -H, ps -L and gdb for a queue's label: the last part of a dotted label
// ("now.zentorvik.capture" gives "capture"), cut to the 15 bytes Linux keeps.
std::string threadName(std::string_view label);

// Names the calling thread after `label`, as threadName() shortens it.
void nameThisThread(std::string_view label);

} // namespace tovi::dispatch
