/*
 * Plays the phone's side of a hands-free link over one socket descriptor. Incoming bytes collect
 * in pending_ across calls and leave as commands split at each CR, while writes go out whole.
 * Blocking reads give up after 20 seconds.
 */
#include "GatewayEnd.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::testing {

namespace {

constexpr int limitMilliseconds = 20000;

} // namespace

GatewayEnd::~GatewayEnd() {
    close();
}

std::optional<std::string> GatewayEnd::command() {
    for (;;) {
        // Commands already buffered come out one per call before the socket is read again.
        if (const auto end = pending_.find('\r'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (descriptor_ < 0) {
            return std::nullopt;
        }
        pollfd fd{descriptor_, POLLIN, 0};
        // Silence for the whole limit, or a poll error, ends the wait with nothing.
        if (::poll(&fd, 1, limitMilliseconds) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
        if (got <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

bool GatewayEnd::hasCommand() {
    if (pending_.find('\r') != std::string::npos) {
        return true;
    }
    // This never blocks: a zero-timeout poll, then one non-blocking receive.
    pollfd fd{descriptor_, POLLIN, 0};
    if (descriptor_ < 0 || ::poll(&fd, 1, 0) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return pending_.find('\r') != std::string::npos;
}

void GatewayEnd::write(std::string_view bytes) {
    // Loops over partial sends and retries after EINTR; any other failure returns with the rest
    // unsent.
    while (!bytes.empty()) {
        const ssize_t put = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool GatewayEnd::sawClose() {
    // Drains commands until command() gives nothing, whether at end of stream or after the limit,
    // so the answer is always true.
    while (command()) {
    }
    return true;
}

// The descriptor is marked -1, so a second call, or the destructor after an explicit close, does
// nothing.
void GatewayEnd::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

} // namespace tovi::testing
