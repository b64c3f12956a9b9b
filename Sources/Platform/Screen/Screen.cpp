/*
 * Picks the main display from a list: the first display flagged primary, otherwise the list's
 * first entry.
 */
#include "Platform/Screen/Screen.hpp"

#include <algorithm>

namespace tovi::screen {

std::optional<Display> mainDisplay(const std::vector<Display>& displays) {
    // When several displays are flagged primary, find_if returns the earliest one.
    const auto primary =
        std::find_if(displays.begin(), displays.end(), [](const Display& d) { return d.primary; });
    if (primary != displays.end()) {
        return *primary;
    }
    if (displays.empty()) {
        return std::nullopt;
    }
    return displays.front();
}

} // namespace tovi::screen
