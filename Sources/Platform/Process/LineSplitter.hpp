#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovi::process {

// Cuts a byte stream into lines: a line ends at LF, and one CR right before the LF goes with it. Bytes after
// the last LF wait for the next feed; at the end of input they form a last line of their own.
//
// A line longer than the limit (its line end aside) is not kept whole: its first bytes are kept (enough for a
// command word and an id) and the rest is skipped up to its LF, so that input without line feeds holds no
// more than the limit in memory. Such a line still comes out, in order with the others, marked as cut, so a
// program can answer it instead of leaving its sender waiting.
class LineSplitter final {
public:
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
    // What is kept of a line over the limit (never more than the limit itself).
    static constexpr std::size_t keptOfLongLine = 4096;

    struct Line {
        // The line without its line end; for a cut line, only its first bytes.
        std::string text;
        // The line was longer than the limit: `text` holds its first keptOfLongLine bytes and no more.
        bool cut = false;

        bool operator==(const Line&) const = default;
    };

    explicit LineSplitter(std::size_t lineLimit = unlimited) : lineLimit_(lineLimit) {}

    // Appends `bytes` and answers the lines they complete, in order.
    std::vector<Line> feed(std::span<const std::byte> bytes);

    // At the end of input: the unterminated last line, if there is one.
    std::optional<Line> finish();

private:
    void take(const char* from, const char* to);
    Line complete();

    std::size_t lineLimit_;
    std::string pending_;
    bool cut_ = false; // the line under way is over the limit; pending_ holds its start
};

} // namespace tovi::process
