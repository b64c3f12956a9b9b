#pragma once

#include <functional>
#include <string_view>

namespace tovi::nearby {

// Where a component's reply lines and notes go: one whole line each.
struct Output {
    std::function<void(std::string_view line)> say;
    // A reply line that may be dropped when standard output is full (a scan's "seen" lines).
    std::function<void(std::string_view line)> sayIfRoom;
    std::function<void(std::string_view line)> note;
};

} // namespace tovi::nearby
