#pragma once

#include <functional>
#include <string_view>

namespace tovi::handsfree {

// Where the program's lines go: `say` to standard output, `note` to standard error, each text a line of its
// own written in one piece. A line kept back in order (Replies) is counted with those that wait to be
// written from `hold` until `letGo`, which comes right after it is said.
struct Output {
    std::function<void(std::string_view line)> say;
    std::function<void(std::string_view note)> note;
    std::function<void(std::string_view line)> hold;
    std::function<void(std::string_view line)> letGo;
};

} // namespace tovi::handsfree
