/*
 * Opens a loopback listening socket on a port the kernel chooses, hands out accepted connections
 * after a poll-bounded wait, and reads from a descriptor until enough bytes have come. The
 * constructor learns the chosen port with getsockname after bind. close and the destructor share
 * one guard, so the descriptor is closed once.
 */
#include "TcpListener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::testing {

TcpListener::TcpListener() {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 in the zeroed address, so bind takes any free port; getsockname below reads
    // back which one it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls short-circuit in order, so errno in the message belongs to the first call that
    // failed.
    if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor_, 4) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("no listening socket: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
}

TcpListener::~TcpListener() {
    close();
}

void TcpListener::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

int TcpListener::accept(std::chrono::seconds limit) {
    pollfd fd{descriptor_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both answer -1, as does a failing accept4 below.
    if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) {
        return -1;
    }
    return ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readAtLeast(int descriptor, std::size_t count, std::chrono::seconds limit) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
        // The wait is recomputed each pass from one deadline, so several partial reads together
        // still stop at `limit` rather than `limit` per read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{descriptor, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        // A read of 0 is the peer's end of stream: the bytes so far are answered, possibly fewer
        // than `count`.
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

} // namespace tovi::testing
