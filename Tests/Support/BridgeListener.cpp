/*
 * Runs a scripted server on a Unix stream socket for tests. The constructor binds and listens,
 * then starts a thread that polls the listening socket and a stop pipe. That thread accepts
 * connections one at a time and runs the script on each, wrapped in an Exchange. Exchange buffers
 * received bytes so that line, counted and to-end reads can be mixed on one connection. The
 * destructor writes to the pipe to end the thread, then closes everything and removes the socket
 * file.
 */
#include "BridgeListener.hpp"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tovi::testing {

BridgeListener::Exchange::~Exchange() {
    close();
}

// Performs one recv of up to 64 KiB and appends it to buffer_, retrying on EINTR. Returns false on
// an orderly close (0) or an error.
bool BridgeListener::Exchange::receive() {
    char data[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, data, sizeof data, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer_.append(data, static_cast<std::size_t>(got));
        return true;
    }
}

// Bytes after the LF stay in buffer_ for the next read. A final partial line without an LF is left
// there, and nullopt is returned.
std::optional<std::string> BridgeListener::Exchange::readLine() {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
        if (!receive()) {
            return std::nullopt;
        }
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

// Returns min(count, what arrived): asking for 10 when 6 arrive before the close gives those 6.
std::string BridgeListener::Exchange::read(std::size_t count) {
    while (buffer_.size() < count && receive()) {
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, bytes.size());
    return bytes;
}

std::string BridgeListener::Exchange::readToEnd() {
    while (receive()) {
    }
    // Leaves buffer_ empty, so later reads start fresh.
    return std::exchange(buffer_, {});
}

void BridgeListener::Exchange::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE ending the test
        // process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;
        }
        // A partial send advances the view and sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Setting fd_ to -1 makes a second close, such as the destructor's after an explicit close(), do
// nothing.
void BridgeListener::Exchange::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

BridgeListener::BridgeListener(const std::filesystem::path& socketPath, Script script)
    : socketPath_(socketPath), script_(std::move(script)) {
    std::filesystem::create_directories(socketPath.parent_path());
    const std::string path = socketPath.string();
    sockaddr_un address{};
    // sun_path must hold the path plus its terminating NUL, hence >=.
    if (path.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("socket path too long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The pipe exists only to wake poll() in serve() when the destructor runs.
    if (listening_ < 0 ||
        ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 64) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        throw std::runtime_error("can't listen on " + path + ": " + std::strerror(errno));
    }
    // The thread starts last, once every member it uses has been set.
    thread_ = std::thread([this] { serve(); });
}

// Joins before closing any descriptor, so serve() never polls a closed one. The socket file is
// removed last, and a failure there is ignored.
BridgeListener::~BridgeListener() {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(listening_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

void BridgeListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Stop is checked before accept, so a connection pending at shutdown is not served.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Counted before the script runs, so accepted() can see a connection that is still being
        // served.
        ++accepted_;
        // The Exchange closes the connection when each iteration ends, unless the script already
        // did.
        Exchange exchange(fd);
        try {
            script_(exchange);
        } catch (...) {
            // A script that gives up simply closes the connection.
        }
    }
}

// Big-endian: 258 gives the bytes 00 00 01 02.
std::string BridgeListener::length(std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
}

} // namespace tovi::testing
