#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace tovi::process {

class LineWriter;

// The one way a program ends. The first end writes its single line (if any) and leaves the process with
// _exit(status), so no static destructor runs while library threads are still alive; its line is the last
// that its writer writes. An end that comes later, from any thread, does nothing more and never returns.
class EndLatch final {
public:
    using Exit = std::function<void(int status)>; // must not return
    using Park = std::function<void()>;           // must not return

    // The real latch: _exit, and later enders sleep until the process is gone.
    EndLatch();
    // For tests: what ending and parking do.
    EndLatch(Exit exit, Park park);
    EndLatch(const EndLatch&) = delete;
    EndLatch& operator=(const EndLatch&) = delete;

    [[noreturn]] void end(int status);
    [[noreturn]] void end(int status, LineWriter& writer, std::string_view line);

    bool hasEnded() const { return ended_.load(std::memory_order_acquire); }

private:
    [[noreturn]] void finish(int status, LineWriter* writer, std::string_view line);

    std::atomic<bool> ended_{false};
    Exit exit_;
    Park park_;
};

} // namespace tovi::process
