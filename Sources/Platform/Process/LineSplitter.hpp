#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tovi::process {

// Cuts a byte stream into lines: a line ends at LF, and one CR right before the LF goes with it. Bytes after
// the last LF wait for the next feed; at the end of input they form a last line of their own.
class LineSplitter final {
public:
    // Appends `bytes` and answers the lines they complete, in order.
    std::vector<std::string> feed(std::span<const std::byte> bytes);

    // At the end of input: the unterminated last line, if there is one.
    bool finish(std::string& line);

private:
    std::string pending_;
};

} // namespace tovi::process
