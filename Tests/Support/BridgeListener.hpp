#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovi::testing {

// The main application's side of the file provider's bridge socket, scripted by a test: it listens on a Unix
// stream socket and runs the script once for each connection it accepts, one connection at a time, on a
// thread of its own. The socket goes when the object does.
class BridgeListener final {
public:
    // One accepted connection.
    class Exchange {
    public:
        explicit Exchange(int fd) : fd_(fd) {}
        ~Exchange();
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

        // The next line without its LF; absent when the client closed before one came.
        std::optional<std::string> readLine();
        // `count` bytes, or fewer when the client closed first.
        std::string read(std::size_t count);
        // Everything until the client closes.
        std::string readToEnd();
        // Failures (the client gone) are ignored: the client's side is what a test looks at.
        void send(std::string_view bytes);
        void close();

    private:
        bool receive();
        int fd_;
        std::string buffer_;
    };

    using Script = std::function<void(Exchange&)>;

    BridgeListener(const std::filesystem::path& socketPath, Script script);
    ~BridgeListener();
    BridgeListener(const BridgeListener&) = delete;
    BridgeListener& operator=(const BridgeListener&) = delete;

    std::size_t accepted() const { return accepted_.load(); }

    // Chunked bodies: a 4-byte big-endian length, and each chunk as one length followed by its bytes.
    static std::string length(std::uint32_t value);
    static std::string chunk(std::string_view bytes) {
        return length(static_cast<std::uint32_t>(bytes.size())) + std::string(bytes);
    }

private:
    void serve();

    std::filesystem::path socketPath_;
    Script script_;
    int listening_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

} // namespace tovi::testing
