#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace tovi::video {

// Whole-line writes to a descriptor under a lock, so that lines from several threads never mix. When a line
// cannot be written whole (the reader is gone), `closed` runs, still under the lock, and the rest of the line
// is dropped; the programs end the process there.
class LineOutput final {
public:
    LineOutput(int descriptor, std::function<void()> closed);
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes `text` and a line feed.
    void write(std::string_view text);

private:
    int descriptor_;
    std::mutex lock_;
    std::function<void()> closed_;
};

} // namespace tovi::video
