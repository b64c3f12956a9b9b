/*
 * Gathers the line under way in pending_ across feeds. feed scans each piece for LF and passes the
 * bytes before it to take, which keeps them or cuts the line; complete then turns pending_ into a
 * Line and resets it. finish hands out a last line that has no LF.
 */
#include "Platform/Process/LineSplitter.hpp"

#include <algorithm>

namespace tovi::process {

std::vector<LineSplitter::Line> LineSplitter::feed(std::span<const std::byte> bytes) {
    std::vector<Line> lines;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const char* end = data + bytes.size();
    while (data != end) {
        const char* feed = std::find(data, end, '\n');
        take(data, feed);
        if (feed == end) {
            break;
        }
        lines.push_back(complete());
        data = feed + 1;
    }
    return lines;
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
    // Empty input, or input ending right after an LF, gives no last line; a cut line still comes
    // out even when it kept nothing.
    if (pending_.empty() && !cut_) {
        return std::nullopt;
    }
    return complete();
}

void LineSplitter::take(const char* from, const char* to) {
    if (cut_) {
        return;
    }
    const auto size = static_cast<std::size_t>(to - from);
    // One byte over the limit is kept for the CR that may end the line.
    if (lineLimit_ == unlimited || size <= lineLimit_ + 1 - pending_.size()) {
        pending_.append(from, to);
        return;
    }
    // Once cut_ is set, take returns early for the rest of the line until complete clears it.
    const std::size_t kept = std::min(keptOfLongLine, lineLimit_);
    if (pending_.size() < kept) {
        pending_.append(from, std::min(size, kept - pending_.size()));
    }
    pending_.resize(kept);
    cut_ = true;
}

LineSplitter::Line LineSplitter::complete() {
    Line line{std::move(pending_), cut_};
    pending_.clear();
    cut_ = false;
    if (line.cut) {
        return line;
    }
    if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
    }
    // Example: limit 10 and 11 bytes not ending in CR: cut to 10 and marked.
    if (line.text.size() > lineLimit_) {
        // The byte kept for a CR was none.
        line.text.resize(std::min(keptOfLongLine, lineLimit_));
        line.cut = true;
    }
    return line;
}

} // namespace tovi::process
