/*
 * Sets up and serves the broker's Unix socket. The constructor checks the folder, takes the
 * per-user lock, clears any stale socket and listens. accept() hands out connections with
 * credentials from peerOf(), and connectToBroker() reaches the same socketPath() from the client
 * side. Failing system calls become PlaceError carrying the errno text.
 */
#include "ToviCameraCore/BrokerListener.hpp"

#include "ToviCameraCore/BrokerProtocol.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#ifndef SO_PEERPIDFD
// Defined by hand where system headers lack it; when the kernel does not know the option,
// getsockopt fails and peerOf takes its other branch.
#define SO_PEERPIDFD 77
#endif

namespace tovi::camera::broker {

namespace {

// Must run right after the failing call, since it reads errno.
[[noreturn]] void fail(const std::string& what) {
    throw PlaceError(what + ": " + std::strerror(errno));
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the terminating zero that the zero-initialised address already holds;
    // a path exactly as long as sun_path is refused.
    if (path.native().size() >= sizeof address.sun_path) {
        throw PlaceError("the socket path " + path.string() + " is too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

} // namespace

std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory) {
    return runtimeDirectory / socketFolder / socketName;
}

BrokerListener::BrokerListener(const std::filesystem::path& runtimeDirectory)
    : path_(socketPath(runtimeDirectory)) {
    if (!runtimeDirectory.is_absolute()) {
        throw PlaceError("the runtime directory \"" + runtimeDirectory.string() +
                         "\" is not an absolute path");
    }
    const std::filesystem::path folder = path_.parent_path();
    // EEXIST is accepted because the folder may be left from an earlier run; the lstat check below
    // decides whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("can't make " + folder.string());
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        fail("can't look at " + folder.string());
    }
    // lstat does not follow a symlink, so a link put in place of the folder fails S_ISDIR; any
    // group or other permission bit also refuses it.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        throw PlaceError(folder.string() + " is not a folder of ours closed to others");
    }
    const std::filesystem::path lockPath = folder / "camera.lock";
    // O_NOFOLLOW refuses a symlink at the lock's name. The descriptor is kept for the listener's
    // life, since the flock lasts only while it is open.
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) {
        fail("can't open " + lockPath.string());
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw AnotherRuns("another camera extension runs for this user");
        }
        fail("can't lock " + lockPath.string());
    }
    // Holding the lock, whatever socket is there was left by an extension that ended.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        fail("can't remove the old " + path_.string());
    }
    socket_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) {
        fail("can't make a socket");
    }
    const sockaddr_un address = addressOf(path_);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("can't bind " + path_.string());
    }
    // 16 is the backlog of connections waiting for accept().
    if (::listen(socket_.get(), 16) != 0) {
        fail("can't listen on " + path_.string());
    }
}

BrokerListener::~BrokerListener() {
    withdraw();
}

void BrokerListener::withdraw() {
    // Only a listener that got its socket unlinks, and only once, so the destructor's call after
    // an explicit withdraw() does nothing.
    if (socket_ && !std::exchange(withdrawn_, true)) {
        ::unlink(path_.c_str());
    }
}

int freeDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return INT_MAX;
    }
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) {
        return 0; // no descriptor left even for this
    }
    long open = -1; // the folder's own descriptor is not counted
    while (const dirent* entry = ::readdir(folder)) {
        // Entries starting with a dot are "." and ".."; each other entry is one open descriptor.
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(folder);
    // Clamped into 0..INT_MAX: with 1024 allowed and 1030 open after the limit was lowered, the
    // answer is 0, not negative.
    return static_cast<int>(std::max<long>(0, std::min<long>(INT_MAX, long(limit.rlim_cur) - open)));
}

Peer peerOf(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        fail("no credentials of the peer");
    }
    Peer peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    int pidfd = -1;
    length = sizeof pidfd;
    // The kernel's pidfd names the very process that connected, even if its pid is later reused,
    // so it is preferred when the option works.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        peer.pidfd.reset(pidfd);
    } else if (credentials.pid > 0) {
        // Older kernels: the pid right after the connection, checked again after the identity steps.
        const long opened = ::syscall(SYS_pidfd_open, credentials.pid, 0);
        if (opened >= 0) {
            peer.pidfd.reset(int(opened));
        }
    }
    return peer;
}

std::optional<BrokerListener::Accepted> BrokerListener::accept(int& error) {
    for (;;) {
        process::UniqueFd connection(
            ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Running dry is not an error: EAGAIN or EWOULDBLOCK reports 0 and the caller waits
            // for readiness again.
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
            return std::nullopt;
        }
        try {
            Peer peer = peerOf(connection.get());
            return Accepted{std::move(connection), std::move(peer)};
        } catch (const PlaceError&) {
            // A peer whose credentials cannot be read is closed as its connection leaves scope,
            // and the next waiting one is tried.
            continue;
        }
    }
}

process::UniqueFd connectToBroker(const std::filesystem::path& runtimeDirectory) {
    const std::filesystem::path path = socketPath(runtimeDirectory);
    process::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) {
        fail("can't make a socket");
    }
    const sockaddr_un address = addressOf(path);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("can't connect to " + path.string());
    }
    return socket;
}

} // namespace tovi::camera::broker
