#pragma once

#include <functional>
#include <string_view>

namespace tovi::handsfree {

// Where the program's lines go: `say` to standard output, `note` to standard error, each text a line of its
// own written in one piece.
struct Output {
    std::function<void(std::string_view line)> say;
    std::function<void(std::string_view note)> note;
};

} // namespace tovi::handsfree
