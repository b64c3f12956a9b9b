#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace tovi::process {

// Whole-line writes to a descriptor: each line and its line feed go out together under a lock, so lines
// written from several threads never mix within a line. A non-blocking descriptor that is full is waited
// for, never taken for a gone reader.
class LineWriter final {
public:
    // `closed`, if given, runs when a line cannot be written whole (the reader is gone), still under the
    // lock, and the rest of the line is dropped; a program ends the process there.
    explicit LineWriter(int descriptor, std::function<void()> closed = {})
        : descriptor_(descriptor), closed_(std::move(closed)) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // The process's standard output and standard error; one lock each for the whole process.
    static LineWriter& standardOutput();
    static LineWriter& standardError();

    // Writes `line` and "\n". Answers 0, or the errno of the failed write (EPIPE when the reader is gone).
    int write(std::string_view line);
    // Writes `line` and "\n" and runs `then` before letting go of the lock, so that no line written from
    // another thread can come after it: the last line of a process stays its last.
    void writeThen(std::string_view line, const std::function<void()>& then);

    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
    std::function<void()> closed_;
    std::mutex mutex_;
};

} // namespace tovi::process
