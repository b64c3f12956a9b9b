/*
 * Writes FLV bytes to a descriptor it does not own, from a serial queue, so callers never wait on
 * the reader. write counts each hand-over in waiting_ before queuing it and uncounts it once its
 * write ends, and backlog reports that count. A failed write goes to the closed or the failed
 * callback, depending on its errno. connect makes a loopback TCP connection that such a descriptor
 * can be.
 */
#include "ToviCapture/DescriptorOutput.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::capture {

namespace {

bool isSocket(int descriptor) {
    struct stat status {};
    // This is decided once, at construction; a failed fstat counts as not a socket, so plain write
    // is used.
    return fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Writes everything; answers 0 or the errno of the failure (EPIPE for a write that wrote nothing).
int writeAll(int descriptor, bool socket, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // On a socket, a reader that is gone must not raise SIGPIPE.
        const ssize_t written = socket
                                    ? send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                    : ::write(descriptor, bytes.data() + done, bytes.size() - done);
        // A partial write advances done and loops, while a write of zero bytes counts as the
        // reader being gone.
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written == 0) {
            return EPIPE;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor from the parent: wait until it takes more.
            pollfd fd{descriptor, POLLOUT, 0};
            // poll waits without a time-out and is retried when interrupted; the outer loop then
            // tries the write again, even after a poll error other than EINTR.
            while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
            }
        } else {
            // errno is returned straight after the failing call, before anything else can change
            // it.
            return errno;
        }
    }
    return 0;
}

bool readerIsGone(int error) {
    // These errors mean the other end has closed, so they go to `closed` rather than being
    // reported as failures.
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

} // namespace

DescriptorOutput::DescriptorOutput(int descriptor, std::function<void()> closed,
                                   std::function<void(std::string)> failed)
    : descriptor_(descriptor), socket_(isSocket(descriptor)), closed_(std::move(closed)),
      failed_(std::move(failed)) {}

DescriptorOutput::~DescriptorOutput() = default;

void DescriptorOutput::write(Bytes bytes) {
    {
        std::lock_guard lock(lock_);
        // The write is counted before it is queued, so backlog includes writes not yet started;
        // three writes queued behind one in progress give a backlog of 4.
        ++waiting_;
    }
    queue_.async([this, bytes = std::move(bytes)] {
        const int error = writeAll(descriptor_, socket_, bytes);
        {
            std::lock_guard lock(lock_);
            // The write is uncounted before the callbacks run, whatever the outcome, so a callback
            // that reads backlog no longer sees it.
            --waiting_;
        }
        if (error == 0) {
            return;
        }
        if (readerIsGone(error)) {
            closed_();
        } else {
            failed_("output failed: " + std::string(std::strerror(error)));
        }
    });
}

int DescriptorOutput::backlog() const {
    std::lock_guard lock(lock_);
    return waiting_;
}

int DescriptorOutput::connect(std::uint16_t port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw OutputError("no socket: " + std::string(std::strerror(errno)));
    }
    const int on = 1;
    // TCP_NODELAY lets each small tag go out at once instead of waiting to be merged into a larger
    // segment.
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The error text is taken before close, which can change errno.
        const std::string reason = std::strerror(errno);
        close(descriptor);
        throw OutputError("no connection to 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    return descriptor;
}

} // namespace tovi::capture
