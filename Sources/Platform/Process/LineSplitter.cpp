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
        pending_.append(data, feed);
        if (feed == end) {
            break;
        }
        lines.push_back(withoutCarriageReturn(std::move(pending_)));
        pending_.clear();
        data = feed + 1;
    }
    return lines;
}

bool LineSplitter::finish(std::string& line) {
    if (pending_.empty()) {
        return false;
    }
    line = withoutCarriageReturn(std::move(pending_));
    pending_.clear();
    return true;
}

} // namespace tovi::process
