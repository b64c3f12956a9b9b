/*
 * Connects to the main application over a Unix stream socket, sends one JSON request line and
 * reads back one JSON reply line, with a new connection for each operation. Downloads and
 * thumbnails add a body after the reply: a series of 4-byte big-endian lengths, each followed by
 * that many bytes, ended by a zero length. Connection owns the socket and checks that the listener
 * runs as the same user. It also keeps a receive buffer with a head offset, so lines and raw bytes
 * come off the same stream in order. Each operation connects, sends a line carrying "device", and
 * passes the reply line to bridge::answer or bridge::listing, which turn refusals into
 * FinderDeviceError.
 */
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviAdapters/Files/BridgeReply.hpp"
#include "ToviAdapters/Files/Locations.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovi::files {

namespace {

using Json = nlohmann::json;

// The most one recv asks for; it is also the size of the scratch buffer that receive and pass
// fill.
constexpr std::size_t receiveSize = 262'144;
// The largest chunk length accepted in a download or thumbnail body. A longer one fails a download
// and makes a thumbnail absent.
constexpr std::uint32_t chunkLimit = 1'048'576;
// How much of the local file one upload step reads and sends.
constexpr std::size_t uploadPiece = 1'048'576;
// Longer paths are refused before the memcpy into sun_path. The address is zeroed first, so a path
// that fits is followed by a zero byte.
constexpr std::size_t socketPathLimit = 103;

// Every malformed or oversized reply ends in this one bridge error, whichever check it failed.
FinderDeviceError generic() {
    return bridge::unusable();
}

// Local file failures become filesystem_error carrying the errno, so callers can tell the Mac's
// disk apart from a FinderDeviceError about the phone.
[[noreturn]] void fileError(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

using bridge::answer;
using bridge::clampedSize;

// dump() writes compact JSON in which newlines inside strings are escaped, so the appended LF is
// the only one and ends the request for the reader.
std::string line(const Json& request) {
    return request.dump() + '\n';
}

} // namespace

// One exchange's socket, from connect to close, with the bytes received and not yet handed out.
class AppBridgeFinderDevice::Connection {
public:
    // Every failure here throws the same unreachable error: a path that is too long, no socket, a
    // refused connect or a peer of another user. fd_ closes the socket on any throw. The scratch
    // buffer is allocated last, once the connection is known to be good.
    Connection(const std::string& path, std::chrono::milliseconds timeout) {
        if (path.size() > socketPathLimit) {
            throw FinderDeviceError::unreachable();
        }
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_) {
            throw FinderDeviceError::unreachable();
        }
        // Both directions are bounded, so a main application that stops reading or answering cannot hold the
        // domain's queue for ever. Each single send or receive gets the whole time.
        const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        // The timeout is split into whole seconds and leftover microseconds. For example, 60000 ms
        // is 60,000,000 µs, which gives 60 s and 0 µs, and 1500 ms gives 1 s and 500,000 µs.
        const timeval limit{static_cast<time_t>(microseconds / 1'000'000),
                            static_cast<suseconds_t>(microseconds % 1'000'000)};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw FinderDeviceError::unreachable();
        }
        // The phone's files go only to a listener of this user.
        ucred peer{};
        // SO_PEERCRED gives the credentials the listener had when it accepted the connection. Its
        // uid must equal this process's effective uid.
        socklen_t length = sizeof peer;
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            throw FinderDeviceError::unreachable();
        }
        scratch_ = std::make_unique<char[]>(receiveSize);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Loops because one send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE. An interrupted call is retried, while zero, an
    // error or the send time-out all count as unreachable.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                throw FinderDeviceError::unreachable();
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // The next line without its LF, as it lies in the buffer: good until the next read. A line longer than
    // the reply limit fails as a refusal would.
    std::string_view readLine() {
        for (;;) {
            // The search starts at whichever is later, head_ or scanned_, so bytes already known
            // to hold no LF are not searched again after each receive. For example, 1 MB without
            // an LF followed by a new 256 KB receive means only the new 256 KB is searched.
            const std::size_t end = buffer_.find('\n', std::max(head_, scanned_));
            if (end != std::string::npos) {
                // The limit counts the line without its LF.
                if (end - head_ > replyLineLimit) {
                    throw generic();
                }
                // The view points into buffer_, and the next receive() erases and appends there,
                // so callers parse it before reading again.
                const std::string_view result(buffer_.data() + head_, end - head_);
                head_ = end + 1;
                scanned_ = head_;
                return result;
            }
            scanned_ = buffer_.size();
            // The size is checked before each receive, so buffer_ never grows past replyLineLimit
            // plus one receiveSize.
            if (buffer_.size() - head_ > replyLineLimit) {
                throw generic();
            }
            receive();
        }
    }

    // Exactly `into.size()` bytes: first what is buffered, then straight from the socket.
    void read(std::span<char> into) {
        // Bytes already buffered (often a body's start, which arrived together with the reply
        // line) are used first. The rest is received straight into the caller's memory, bypassing
        // buffer_.
        const std::size_t buffered = std::min(into.size(), buffer_.size() - head_);
        std::memcpy(into.data(), buffer_.data() + head_, buffered);
        head_ += buffered;
        into = into.subspan(buffered);
        while (!into.empty()) {
            into = into.subspan(receiveInto(into.data(), std::min(into.size(), receiveSize)));
        }
    }

    // Hands `count` bytes to `sink` in the pieces in which they arrive, so that they go on while they are
    // still in the cache.
    template <typename Sink>
    void pass(std::size_t count, Sink sink) {
        // Each receive asks for no more than the bytes still owed, so the stream stays aligned on
        // the next length prefix. The sink may see many small pieces for one chunk.
        const std::size_t buffered = std::min(count, buffer_.size() - head_);
        if (buffered > 0) {
            sink(std::span<const char>(buffer_.data() + head_, buffered));
            head_ += buffered;
            count -= buffered;
        }
        while (count > 0) {
            const std::size_t got = receiveInto(scratch_.get(), std::min(count, receiveSize));
            sink(std::span<const char>(scratch_.get(), got));
            count -= got;
        }
    }

    // Reads the 4-byte big-endian chunk length that frames bodies. For example, bytes 00 00 01 00
    // give 256, and four zero bytes mark the end of the body.
    std::uint32_t readLength() {
        std::array<char, 4> bytes;
        read(bytes);
        std::uint32_t length = 0;
        for (const char byte : bytes) {
            length = (length << 8) | static_cast<unsigned char>(byte);
        }
        return length;
    }

private:
    // Appends what one receive brings to the buffer, dropping what has been handed out.
    void receive() {
        // The receive happens before compaction, so a receive that throws leaves the buffer as it
        // was.
        const std::size_t got = receiveInto(scratch_.get(), receiveSize);
        if (head_ > 0) {
            buffer_.erase(0, head_);
            // scanned_ moves with the erased front, for example from 50 to 40 when head_ is 10.
            // read and pass can move head_ past scanned_, so min keeps the subtraction from
            // wrapping.
            scanned_ -= std::min(scanned_, head_);
            head_ = 0;
        }
        buffer_.append(scratch_.get(), got);
    }

    // One receive of up to `capacity` bytes; the peer closing early, a failure and the time-out are all
    // unreachable.
    std::size_t receiveInto(char* into, std::size_t capacity) {
        // recv returning 0 means the peer closed before the exchange was complete.
        for (;;) {
            const ssize_t got = ::recv(fd_.get(), into, capacity, 0);
            if (got > 0) {
                return static_cast<std::size_t>(got);
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            throw FinderDeviceError::unreachable();
        }
    }

    process::UniqueFd fd_;
    std::string buffer_;
    std::size_t head_ = 0;    // bytes at the front of buffer_ already handed out
    std::size_t scanned_ = 0; // how far buffer_ is known to hold no LF
    // Holds the bytes that receive and pass take from the socket before they are copied or handed
    // on.
    std::unique_ptr<char[]> scratch_;
};

// Uses the default container of appGroup and the default timeout.
AppBridgeFinderDevice::AppBridgeFinderDevice(std::string fingerprint)
    : AppBridgeFinderDevice(std::move(fingerprint), Locations::groupContainer(appGroup)) {}

AppBridgeFinderDevice::AppBridgeFinderDevice(std::string fingerprint,
                                             const std::optional<std::filesystem::path>& groupContainer,
                                             std::chrono::milliseconds timeout)
    : fingerprint_(std::move(fingerprint)), timeout_(timeout) {
    // With no container, socketPath_ stays empty and every connect throws unreachable without
    // touching a socket.
    if (groupContainer) {
        socketPath_ = (*groupContainer / "Bridge" / "files.sock").string();
    }
}

AppBridgeFinderDevice::Connection AppBridgeFinderDevice::connect() const {
    if (!socketPath_) {
        throw FinderDeviceError::unreachable();
    }
    // Connection cannot be copied, so it is returned as a prvalue and built in place in the
    // caller.
    return Connection(*socketPath_, timeout_);
}

// Takes the request by value so that "device" is added to its own copy. answer throws for every
// refusal, so the returned object is always a successful reply.
Json AppBridgeFinderDevice::ask(Json request) const {
    Connection connection = connect();
    request["device"] = fingerprint_;
    connection.send(line(request));
    return answer(connection.readLine());
}

DeviceFile AppBridgeFinderDevice::stat(const std::string& path) {
    // The entry's parent folder is passed in, so the DeviceFile's path is rebuilt as parent plus
    // the name the phone reports.
    const Json reply = ask({{"op", "stat"}, {"path", path}});
    const auto entry = reply.find("entry");
    if (entry == reply.end() || !entry->is_object()) {
        throw generic();
    }
    auto result = bridge::file(*entry, DevicePath::parent(path));
    // An entry with an unusable name or kind is an error here rather than an absent file.
    if (!result) {
        throw generic();
    }
    return std::move(*result);
}

std::vector<DeviceFile> AppBridgeFinderDevice::list(const std::string& path) {
    Connection connection = connect();
    // This does not use ask, because the reply line goes to the streaming listing parser instead
    // of answer.
    connection.send(line({{"op", "list"}, {"path", path}, {"device", fingerprint_}}));
    // Read as it is parsed: a large folder's reply never becomes a JSON document.
    bridge::Listing listing = bridge::listing(connection.readLine(), path);
    // entries counts every element of the reply's array, while files holds only the usable ones.
    // For example, 10 entries with 8 kept gives "2 entries of /DCIM can't be shown and are left
    // out."
    if (const std::size_t leftOut = listing.entries - listing.files.size(); leftOut > 0 && note_) {
        note_(std::to_string(leftOut) + (leftOut == 1 ? " entry" : " entries") + " of " + path +
              " can't be shown and " + (leftOut == 1 ? "is" : "are") + " left out.");
    }
    return std::move(listing.files);
}

void AppBridgeFinderDevice::download(const std::string& path, const std::filesystem::path& destination,
                                     fileprovider::Progress& progress) {
    Connection connection = connect();
    connection.send(line({{"op", "read"}, {"path", path}, {"device", fingerprint_}}));
    // The reply line comes before the body. A refusal throws before the destination is opened, so
    // no local file is created or truncated.
    const Json reply = answer(connection.readLine());
    std::optional<std::int64_t> announced;
    if (const auto size = reply.find("size"); size != reply.end() && size->is_number()) {
        announced = clampedSize(*size);
        // The total is never below 1: an announced size of 0 or 1 gives a total of 1, and 5000
        // gives 5000.
        progress.setTotalUnitCount(*announced >= 2 ? *announced : 1);
    }

    // Mode 0666 is narrowed by the process umask. O_TRUNC makes a retry overwrite a partial
    // earlier download.
    const process::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        fileError("The download can't be written", destination, errno);
    }
    std::int64_t received = 0;
    for (;;) {
        // Each pass of the loop handles one framed chunk, until the zero length.
        const std::uint32_t length = connection.readLength();
        if (length == 0) {
            // A file that ends short of its announced size changed on the phone while it came: what arrived
            // is no copy of anything, and the next listing tells the size it has now.
            if (announced && received < *announced) {
                throw generic();
            }
            return;
        }
        if (length > chunkLimit) {
            throw generic();
        }
        received += length;
        // Writes each piece as it arrives, so no buffer the size of the chunk is ever allocated.
        connection.pass(length, [&](std::span<const char> piece) {
            if (const int error = process::writeAll(out.get(), std::as_bytes(piece))) {
                fileError("The download can't be written", destination, error);
            }
        });
        // Progress advances by whole chunks, after all of a chunk's bytes are written.
        progress.addCompletedUnitCount(length);
    }
}

void AppBridgeFinderDevice::upload(const std::filesystem::path& file, const std::string& path, Date) {
    const process::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        fileError("The file can't be read", file, errno);
    }
    // The size is measured by seeking to the end and then back to the start. That measured size is
    // what the request announces.
    const off_t end = ::lseek(in.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(in.get(), 0, SEEK_SET) != 0) {
        fileError("The file can't be read", file, errno);
    }
    const auto size = static_cast<std::uint64_t>(end);

    Connection connection = connect();
    // The body follows the request line without length framing. The main application reads exactly
    // "size" bytes.
    connection.send(line({{"op", "write"}, {"path", path}, {"size", size}, {"device", fingerprint_}}));
    // Exactly the announced length goes out: the main application reads that many bytes and no more.
    std::vector<std::byte> piece(uploadPiece);
    for (std::uint64_t sent = 0; sent < size;) {
        // Each read is capped at what is still owed, so a file that grew is not over-sent. For
        // example, 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(uploadPiece, size - sent));
        const ssize_t got = process::readSome(in.get(), std::span(piece.data(), wanted));
        if (got < 0) {
            fileError("The file can't be read", file, errno);
        }
        // End of file before the announced size means the file shrank. The exchange is abandoned
        // mid-body with an EIO filesystem_error.
        if (got == 0) {
            fileError("The file shrank while it was sent", file, EIO);
        }
        connection.send(
            std::string_view(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(got)));
        sent += static_cast<std::uint64_t>(got);
    }
    // The reply is read only after the whole body is sent. Its content is ignored, because answer
    // already throws for a refusal.
    answer(connection.readLine());
}

void AppBridgeFinderDevice::makeFolder(const std::string& path) {
    // These three operations need nothing from the reply beyond success, which ask guarantees by
    // throwing otherwise.
    ask({{"op", "mkdir"}, {"path", path}});
}

void AppBridgeFinderDevice::move(const std::string& path, const std::string& to) {
    ask({{"op", "move"}, {"path", path}, {"to", to}});
}

void AppBridgeFinderDevice::delete_(const std::string& path) {
    ask({{"op", "delete"}, {"path", path}});
}

std::optional<std::vector<std::byte>> AppBridgeFinderDevice::thumbnail(const std::string& path,
                                                                       std::int64_t size) {
    Connection connection = connect();
    connection.send(line({{"op", "thumbnail"}, {"path", path}, {"size", size}, {"device", fingerprint_}}));
    try {
        answer(connection.readLine());
    } catch (const FinderDeviceError& error) {
        // A "failed" refusal (denied, access or an unusable reply) just means there is no
        // thumbnail. Unreachable, not-found and exists are rethrown.
        if (error.kind() == FinderDeviceError::Kind::failed) {
            return std::nullopt;
        }
        throw;
    }
    std::vector<std::byte> image;
    for (;;) {
        const std::uint32_t length = connection.readLength();
        if (length == 0) {
            return image;
        }
        // Both limits are checked before resize, so the allocation never passes thumbnailLimit.
        // The rest of the body is left unread, and the connection closes on return.
        if (length > chunkLimit || image.size() + length > thumbnailLimit) {
            return std::nullopt;
        }
        const std::size_t start = image.size();
        image.resize(start + length);
        connection.read(std::span(reinterpret_cast<char*>(image.data() + start), length));
    }
}

FinderDevice::Changes AppBridgeFinderDevice::changes(const std::optional<std::string>& since) {
    Json request{{"op", "changes"}};
    // With no since, the request asks without a starting token.
    if (since) {
        request["since"] = *since;
    }
    const Json reply = ask(std::move(request));
    Changes result;
    if (const auto token = reply.find("token"); token != reply.end() && token->is_string()) {
        result.token = token->get<std::string>();
    }
    // An "all" of true returns before folders are read, so the result carries at most the token.
    if (const auto all = reply.find("all"); all != reply.end() && all->is_boolean() && all->get<bool>()) {
        return result;
    }
    const auto folders = reply.find("folders");
    // The folders are taken only when every element is a string. Otherwise result.folders keeps
    // its default.
    if (folders != reply.end() && folders->is_array() &&
        std::ranges::all_of(*folders, [](const Json& folder) { return folder.is_string(); })) {
        result.folders = folders->get<std::vector<std::string>>();
    }
    return result;
}

} // namespace tovi::files
