#include "Platform/Process/Descriptor.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tovi::process {

namespace {

// A non-blocking descriptor handed over by the parent answers EAGAIN when it is not ready; that is neither an
// end nor a failure, so wait until it is.
void waitFor(int descriptor, short events) {
    pollfd fd{descriptor, events, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

int writeAll(int descriptor, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitFor(descriptor, POLLOUT);
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // Nothing taken and no error: the other end takes no more, as when it is gone.
            return EPIPE;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

bool writerHasGone(int descriptor) {
    pollfd fd{descriptor, POLLRDHUP, 0};
    int answer;
    while ((answer = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
    }
    return answer > 0 && (fd.revents & (POLLHUP | POLLRDHUP)) != 0;
}

ssize_t readSome(int descriptor, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(descriptor, POLLIN);
            continue;
        }
        return -1;
    }
}

} // namespace tovi::process
