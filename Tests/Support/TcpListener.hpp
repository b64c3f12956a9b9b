#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovi::testing {

// The main application's side of a local TCP connection: listens on 127.0.0.1 at a free port and takes one
// connection at a time. The time limits only stop a hung test.
class TcpListener final {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return port_; }

    // The next connection's descriptor (owned by the caller), or -1 when none came in time.
    int accept(std::chrono::seconds limit = std::chrono::seconds(60));

    // Stops listening: a later connect is refused.
    void close();

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

// Reads from a descriptor until at least `count` bytes have come (or the end, or the limit); answers them.
std::string readAtLeast(int descriptor, std::size_t count,
                        std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace tovi::testing
