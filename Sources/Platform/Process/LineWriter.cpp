#include "Platform/Process/LineWriter.hpp"

#include "Platform/Process/Descriptor.hpp"

#include <string>

namespace tovi::process {

LineWriter& LineWriter::standardOutput() {
    static LineWriter writer(1);
    return writer;
}

LineWriter& LineWriter::standardError() {
    static LineWriter writer(2);
    return writer;
}

int LineWriter::write(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard lock(mutex_);
    return writeAll(descriptor_, std::as_bytes(std::span(whole.data(), whole.size())));
}

} // namespace tovi::process
