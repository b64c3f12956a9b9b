/*
 * Builds each line and its LF into one string before taking the lock, so the lock covers only the
 * writeAll. Lines from several threads are thus serialized per writer.
 */
#include "Platform/Process/LineWriter.hpp"

#include "Platform/Process/Descriptor.hpp"

#include <string>

namespace tovi::process {

LineWriter& LineWriter::standardOutput() {
    // Function-local statics, made on first use and shared by every caller.
    static LineWriter writer(1);
    return writer;
}

LineWriter& LineWriter::standardError() {
    static LineWriter writer(2);
    return writer;
}

namespace {

std::string withLineFeed(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    return whole;
}

} // namespace

int LineWriter::write(std::string_view line) {
    const std::string whole = withLineFeed(line);
    std::lock_guard lock(mutex_);
    const int error = writeAll(descriptor_, std::as_bytes(std::span(whole.data(), whole.size())));
    // closed_ runs while the lock is still held, so no other line is written before it acts.
    if (error != 0 && closed_) {
        closed_();
    }
    return error;
}

void LineWriter::writeThen(std::string_view line, const std::function<void()>& then) {
    const std::string whole = withLineFeed(line);
    std::lock_guard lock(mutex_);
    // The write's result is not checked and closed_ is not called; `then` runs under the lock
    // either way.
    writeAll(descriptor_, std::as_bytes(std::span(whole.data(), whole.size())));
    then();
}

} // namespace tovi::process
