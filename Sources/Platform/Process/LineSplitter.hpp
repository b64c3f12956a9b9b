#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tovi::process {

// Cuts a byte stream into lines: a line ends at LF, and one CR right before the LF goes with it. Bytes after
// the last LF wait for the next feed; at the end of input they form a last line of their own. A line longer
// than the limit (its line end aside) is dropped up to its LF without being kept, so that input without line
// feeds holds no more than the limit in memory.
class LineSplitter final {
public:
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    explicit LineSplitter(std::size_t lineLimit = unlimited) : lineLimit_(lineLimit) {}

    // Appends `bytes` and answers the lines they complete, in order.
    std::vector<std::string> feed(std::span<const std::byte> bytes);

    // At the end of input: the unterminated last line, if there is one.
    bool finish(std::string& line);

private:
    std::size_t lineLimit_;
    std::string pending_;
    bool dropping_ = false; // the line under way is over the limit
};

} // namespace tovi::process
