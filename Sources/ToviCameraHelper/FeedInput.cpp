#include "ToviCameraHelper/FeedInput.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tovi::camera {

FeedInput::FeedInput(int descriptor, int stop) : descriptor_(descriptor), stop_(stop) {}

void FeedInput::widenPipe(std::size_t bytes) const {
    // F_SETPIPE_SZ fails on anything but a pipe, and above pipe-max-size for an unprivileged process.
    ::fcntl(descriptor_, F_SETPIPE_SZ, static_cast<int>(bytes));
}

bool FeedInput::wait(int descriptor, short events) {
    if (stopped_) {
        return false;
    }
    pollfd watched[2] = {{descriptor, events, 0}, {stop_, POLLIN, 0}};
    const nfds_t count = stop_ >= 0 ? 2 : 1;
    for (;;) {
        if (::poll(watched, count, -1) >= 0) {
            break;
        }
        if (errno != EINTR) {
            // Nothing to wait with: let the read or write itself answer.
            return true;
        }
    }
    // The stop is left unread, so that it stays seen by every later wait.
    stopped_ = count == 2 && watched[1].revents != 0;
    return !stopped_;
}

FeedInput::Read FeedInput::readSome(std::span<std::byte> buffer) {
    for (;;) {
        if (!wait(descriptor_, POLLIN)) {
            return {Outcome::stopped, 0, 0};
        }
        const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got > 0) {
            return {Outcome::read, static_cast<std::size_t>(got), 0};
        }
        if (got == 0) {
            return {Outcome::ended, 0, 0};
        }
        // EAGAIN: a non-blocking input the parent handed over had nothing after all; wait again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return {Outcome::failed, 0, errno};
        }
    }
}

FeedInput::Read FeedInput::fill(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const Read got = readSome(buffer.subspan(filled));
        if (got.outcome != Outcome::read) {
            return {got.outcome, filled, got.error};
        }
        filled += got.bytes;
    }
    return {Outcome::read, filled, 0};
}

bool FeedInput::waitForOutput(int output) {
    return wait(output, POLLOUT);
}

} // namespace tovi::camera
