#include "ToviVideo/LineOutput.hpp"

#include "Platform/Process/Descriptor.hpp"

#include <string>

namespace tovi::video {

LineOutput::LineOutput(int descriptor, std::function<void()> closed)
    : descriptor_(descriptor), closed_(std::move(closed)) {}

void LineOutput::write(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard guard(lock_);
    // writeAll goes on after partial writes and EINTR and waits out EAGAIN on a non-blocking descriptor.
    if (process::writeAll(descriptor_, std::as_bytes(std::span(line.data(), line.size()))) != 0) {
        closed_();
    }
}

} // namespace tovi::video
