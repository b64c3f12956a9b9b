#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace tovi::dispatch {

// The name a thread shows in top -H, ps -L and gdb for a queue's label: the last part of a dotted label
// ("now.zentorvik.capture" gives "capture"), cut to the 15 bytes Linux keeps.
std::string threadName(std::string_view label);

// Names the calling thread after `label`, as threadName() shortens it.
void nameThisThread(std::string_view label);

// Names a thread that the caller has just started, from the caller: the name is in place when this returns,
// so no one who learns of the thread afterwards sees it under its maker's name.
void nameThread(std::thread& thread, std::string_view label);

} // namespace tovi::dispatch
