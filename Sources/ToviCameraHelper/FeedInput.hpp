#pragma once

#include <cstddef>
#include <span>

namespace tovi::camera {

// A feed's standard input, read straight into the memory its bytes are meant for, until the input ends or
// the feed is told to stop. The stop is a descriptor that turns readable (in the program a signalfd of
// SIGTERM and SIGINT, in tests a pipe); every read waits for the input and the stop together, so a stop is
// seen at once while no byte comes, and a stop that waits wins over input that waits.
//
// Used by the feeding thread alone. Owns neither descriptor.
class FeedInput final {
public:
    enum class Outcome {
        read,    // bytes came: all that `fill` asked for, or some for `readSome`
        ended,   // the input ended (what came before is in the buffer, `bytes` of it)
        failed,  // a read failed (not EINTR); `error` says why
        stopped, // the stop came
    };
    struct Read {
        Outcome outcome = Outcome::ended;
        std::size_t bytes = 0;
        int error = 0;
    };

    // `stop` -1: only the end of the input ends the feed.
    explicit FeedInput(int descriptor, int stop = -1);

    // When the input is a pipe, asks for a pipe buffer of `bytes`, so that large pictures come in a few large
    // reads instead of many small ones; the system may refuse (its pipe-max-size), and then nothing changes.
    void widenPipe(std::size_t bytes) const;

    // What is there once something is, up to the buffer's size.
    Read readSome(std::span<std::byte> buffer);
    // The buffer filled whole, unless the input ends, fails or the stop comes first.
    Read fill(std::span<std::byte> buffer);

    // Waits until `output` can take a small write or the stop comes; false when the stop came.
    bool waitForOutput(int output);

    bool stopped() const { return stopped_; }

private:
    // Waits until `descriptor` is ready for `events` or the stop comes; false when the stop came.
    bool wait(int descriptor, short events);

    int descriptor_;
    int stop_;
    bool stopped_ = false;
};

} // namespace tovi::camera
