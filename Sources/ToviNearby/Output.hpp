#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace tovi::nearby {

// The most of a peer's own words (an error's message) that a note quotes.
inline constexpr std::size_t noteQuoteLimit = 1024;

// A reply that a line owes in its place among the replies (ReplyOrder), given later, once: its line, or none
// when the line turns out to have no reply there.
using Answer = std::function<void(std::optional<std::string_view> line)>;

// Where a component's reply lines and notes go: one whole line each.
struct Output {
    std::function<void(std::string_view line)> say;
    // A reply line that may be dropped when standard output is full (a scan's "seen" lines).
    std::function<void(std::string_view line)> sayIfRoom;
    std::function<void(std::string_view line)> note;
    // The bytes of replies given, or kept back in order (HeldReplies), and not yet written.
    std::function<std::size_t()> waiting;
};

// Where the replies that ReplyOrder keeps back behind one still owed are counted with those that wait to be
// written (Output::waiting): from hold() until letGo(), which comes right after the reply is said.
struct HeldReplies {
    std::function<void(std::string_view line)> hold;
    std::function<void(std::string_view line)> letGo;
};

} // namespace tovi::nearby
