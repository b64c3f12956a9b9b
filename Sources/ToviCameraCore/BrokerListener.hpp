#pragma once

#include "Platform/Process/UniqueFd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

// The broker's socket in the user's runtime directory: $XDG_RUNTIME_DIR/tovi-camera/camera.sock. The folder
// must be the user's own and closed to everybody else; one extension per user holds the lock file beside the
// socket, and only the holder removes a socket left behind by one that ended.
namespace tovi::camera::broker {

class PlaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class AnotherRuns : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process at the other end of a connection, from the socket's own credentials.
struct Peer {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    process::UniqueFd pidfd; // the very process, where the kernel gives one
};

std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory);

class BrokerListener final {
public:
    // Makes the folder (0700) if needed and checks it, takes the lock, and listens (non-blocking). Throws
    // PlaceError for an unsafe folder or a failing socket, AnotherRuns when another extension holds the lock.
    explicit BrokerListener(const std::filesystem::path& runtimeDirectory);
    ~BrokerListener();
    BrokerListener(const BrokerListener&) = delete;
    BrokerListener& operator=(const BrokerListener&) = delete;

    int descriptor() const { return socket_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Removes the socket's file, so that no new client finds an extension that is ending; the socket itself
    // stays open, and the lock held, until the process ends.
    void withdraw();

    struct Accepted {
        process::UniqueFd socket;
        Peer peer;
    };
    // One waiting connection with its peer's credentials (non-blocking, close-on-exec); none when nobody
    // waits (`error` 0) or accepting failed (`error` holds the errno: EMFILE and ENFILE when descriptors run
    // short). A connection that went before its credentials could be read is skipped.
    std::optional<Accepted> accept(int& error);

private:
    std::filesystem::path path_;
    process::UniqueFd lock_;
    process::UniqueFd socket_;
    bool withdrawn_ = false;
};

// How many more descriptors this process may open before its limit (RLIMIT_NOFILE); counts /proc/self/fd.
int freeDescriptors();

// The credentials of a connected Unix socket's peer; throws PlaceError when the kernel gives none.
Peer peerOf(int socket);

// A client's connection to the broker (blocking, close-on-exec). Throws PlaceError.
process::UniqueFd connectToBroker(const std::filesystem::path& runtimeDirectory);

} // namespace tovi::camera::broker
