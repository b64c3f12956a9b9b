#include "Platform/Process/LineSplitter.hpp"

#include <algorithm>

namespace tovi::process {

namespace {

std::string withoutCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace

std::vector<std::string> LineSplitter::feed(std::span<const std::byte> bytes) {
    std::vector<std::string> lines;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const char* end = data + bytes.size();
    while (data != end) {
        const char* feed = std::find(data, end, '\n');
        if (!dropping_) {
            // One byte over the limit is kept for the CR that may end the line.
            const auto room = lineLimit_ == unlimited ? lineLimit_ : lineLimit_ + 1 - pending_.size();
            if (static_cast<std::size_t>(feed - data) > room) {
                dropping_ = true;
                pending_.clear();
            } else {
                pending_.append(data, feed);
            }
        }
        if (feed == end) {
            break;
        }
        if (!dropping_) {
            std::string line = withoutCarriageReturn(std::move(pending_));
            if (line.size() <= lineLimit_) {
                lines.push_back(std::move(line));
            }
        }
        pending_.clear();
        dropping_ = false;
        data = feed + 1;
    }
    return lines;
}

bool LineSplitter::finish(std::string& line) {
    if (pending_.empty() || dropping_) {
        return false;
    }
    line = withoutCarriageReturn(std::move(pending_));
    pending_.clear();
    if (line.size() > lineLimit_) {
        return false;
    }
    return true;
}

} // namespace tovi::process
