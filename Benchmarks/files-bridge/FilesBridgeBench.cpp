// Measures the bridge client on a local socket: a 256 MiB download in 1 MiB chunks through
// AppBridgeFinderDevice against a plain loop that reads the same bytes from the same kind of connection and
// writes them to a file (what no client can beat), and a listing of 10,000 entries recorded into the device
// index and saved.

#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tovi::files::AppBridgeFinderDevice;
using tovi::files::DeviceIndex;

constexpr std::size_t chunkSize = 1 << 20;
constexpr std::size_t fileSize = 256 * chunkSize;
constexpr int listingSize = 10'000;
constexpr int rounds = 7;

// Prints the message for the current errno, so it is meant right after a failed system call.
// std::exit skips the destructors of local objects, so the scratch folder is left in place.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "files-bridge: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Loops until every byte is out and retries on EINTR. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. On any other error, or a zero return, it returns quietly with
// the rest unsent.
void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Reads one byte per recv so that nothing after the newline is taken off the socket. The newline
// is dropped. At end of stream or on an error it returns whatever it has.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// The main application's side: "read" gets the file in chunks, "list" the large listing.
class Listener {
public:
    // Binds and listens before the serving thread starts, so any connect made after construction
    // finds the socket ready. strncpy copies at most one byte less than sun_path, so the zeroed
    // address keeps a terminator.
    Listener(const std::filesystem::path& path, std::string listing) : listing_(std::move(listing)) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            fail("can't listen on " + path.string());
        }
        // Each chunk is framed as a 4-byte big-endian length followed by the payload. For
        // 1,048,576 (0x00100000) the header bytes are 00 10 00 00. The payload pattern i * 7 keeps
        // the bytes from being all zero.
        chunk_.resize(4 + chunkSize);
        const std::uint32_t length = chunkSize;
        chunk_[0] = static_cast<char>(length >> 24), chunk_[1] = static_cast<char>(length >> 16);
        chunk_[2] = static_cast<char>(length >> 8), chunk_[3] = static_cast<char>(length);
        for (std::size_t i = 4; i < chunk_.size(); ++i) {
            chunk_[i] = static_cast<char>(i * 7);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        // stopping_ is set before shutdown, so the accept failure that shutdown causes ends
        // serve() instead of looping. The join comes before close so that the descriptor is not
        // closed while accept4 may still use it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    // Handles one request per connection, then closes it. An unparsable line gives a discarded
    // value, which is not an object, so it is answered like "read". Closing the connection is what
    // lets rawDownload see end of stream.
    void serve() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            const auto request = nlohmann::json::parse(readLine(connection), nullptr, false);
            if (request.is_object() && request.value("op", "") == "list") {
                sendAll(connection, listing_.data(), listing_.size());
            } else {
                // A "read" reply is a JSON header line giving the size, then 256 framed chunks,
                // then a zero-length frame that marks the end.
                const std::string reply = "{\"ok\":true,\"size\":" + std::to_string(fileSize) + "}\n";
                sendAll(connection, reply.data(), reply.size());
                for (std::size_t sent = 0; sent < fileSize; sent += chunkSize) {
                    sendAll(connection, chunk_.data(), chunk_.size());
                }
                // The literal holds five bytes counting its terminator; only the four length bytes
                // are sent.
                sendAll(connection, "\0\0\0\0", 4);
            }
            ::close(connection);
        }
    }

    int fd_;
    std::string listing_;
    std::vector<char> chunk_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The physical limit: the same request, then every byte read in 256 KiB receives and written to a file.
std::size_t rawDownload(const std::filesystem::path& socket, const std::filesystem::path& destination) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("can't connect");
    }
    // Sends the same request line the bridge would, then copies every received byte, header line
    // and frame headers included, until the listener closes.
    const std::string request = R"({"device":"B","op":"read","path":"/big"})"
                                "\n";
    sendAll(fd, request.data(), request.size());
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(262'144);
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
            fail("can't write");
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(out);
    ::close(fd);
    // The total counts the framing as well as the payload: 29 header bytes + 256 × 1,048,580 + 4 =
    // 268,436,513 bytes, which is 1,057 more than fileSize.
    return total;
}

// Builds 10,000 entries named from IMG_20240000.jpg upward. Every 50th entry, starting at 0, is a
// folder, so there are 200 folders. The result is one reply line ending in a newline.
std::string bigListing() {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < listingSize; ++i) {
        entries.push_back({{"name", "IMG_" + std::to_string(20240000 + i) + ".jpg"},
                           {"kind", i % 50 == 0 ? "folder" : "file"},
                           {"size", 1'000'000 + i},
                           {"modified", 1'700'000'000.5 + i}});
    }
    return nlohmann::json{{"ok", true}, {"entries", entries}}.dump() + "\n";
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp replaces XXXXXX inside the
    // string's own buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/files-bridge-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("can't make a scratch folder");
    }
    const std::filesystem::path scratch = pattern;
    const std::filesystem::path socket = scratch / "Bridge" / "files.sock";
    const std::filesystem::path destination = scratch / "download";
    // These hold bytes per second and keep the highest value seen, starting from 0.
    double bridgeBest = 0;
    double rawBest = 0;
    {
        // The scope ends the listener (joining its thread) and the device before remove_all
        // deletes the scratch folder.
        Listener listener(socket, bigListing());
        AppBridgeFinderDevice device("B", scratch);

        // Alternate the two so that both see the same machine; keep each one's best round.
        for (int round = 0; round < rounds; ++round) {
            tovi::fileprovider::Progress progress(1);
            // Each run writes a new file, so that neither pays for dropping the other's pages.
            std::filesystem::remove(destination);
            auto start = Clock::now();
            device.download("/big", destination, progress);
            // Throughput counts only the payload size. The size check comes after the timing, so
            // it is not measured.
            const double bridge = fileSize / seconds(Clock::now() - start);
            if (std::filesystem::file_size(destination) != fileSize) {
                fail("the bridge download is incomplete");
            }
            std::filesystem::remove(destination);
            start = Clock::now();
            const std::size_t got = rawDownload(socket, destination);
            const double raw = got / seconds(Clock::now() - start);
            // The test is "less than" rather than "equal" because got includes the framing traced
            // in rawDownload.
            if (got < fileSize) {
                fail("the plain download is incomplete");
            }
            bridgeBest = std::max(bridgeBest, bridge);
            rawBest = std::max(rawBest, raw);
        }

        // The best times start at 1e9 seconds, so the first round always replaces them through
        // std::min.
        double listBest = 1e9;
        double recordBest = 1e9;
        double saveBest = 1e9;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            const auto files = device.list("/sdcard/DCIM/Camera");
            const double list = seconds(Clock::now() - start);
            std::vector<DeviceIndex::Entry> entries;
            // Converts each file to an index entry: the folder flag comes from its kind, and a
            // missing modified date becomes the Unix epoch.
            for (const auto& file : files) {
                entries.push_back({file.name, file.kind == tovi::files::DeviceFile::Kind::folder, file.size,
                                   file.modified.value_or(tovi::files::Date::unixEpoch())});
            }
            start = Clock::now();
            // A fresh index each round means every round records into empty state.
            DeviceIndex index;
            const auto changes = index.record("/sdcard/DCIM/Camera", entries);
            const double record = seconds(Clock::now() - start);
            start = Clock::now();
            const std::string json = index.toJSON();
            // The temporary stream is flushed and closed at the end of this statement, before the
            // rename. The rename then replaces index.json as a whole.
            std::ofstream(scratch / "index.json.tmp", std::ios::binary) << json;
            std::filesystem::rename(scratch / "index.json.tmp", scratch / "index.json");
            const double save = seconds(Clock::now() - start);
            // Expects all 10,000 entries to be listed and all 10,000 to be reported as updated in
            // the fresh index.
            if (files.size() != listingSize || changes.updated.size() != listingSize) {
                fail("the listing is incomplete");
            }
            listBest = std::min(listBest, list);
            recordBest = std::min(recordBest, record);
            saveBest = std::min(saveBest, save);
        }
        std::printf("listing of %d entries: bridge list %.1f ms, record into the index %.1f ms, save %.1f ms "
                    "(%.0f KiB)\n",
                    listingSize, listBest * 1e3, recordBest * 1e3, saveBest * 1e3,
                    std::filesystem::file_size(scratch / "index.json") / 1024.0);
    }
    // Dividing bytes per second by chunkSize (1,048,576) gives MiB per second.
    std::printf("download of 256 MiB in 1 MiB chunks: bridge %.0f MiB/s, raw socket %.0f MiB/s\n",
                bridgeBest / chunkSize, rawBest / chunkSize);
    std::filesystem::remove_all(scratch);
    // A value of 0.90, for example, means the bridge reached 90 % of the plain loop's best speed.
    std::printf("bridge download vs raw socket: %.2f\n", bridgeBest / rawBest);
    return 0;
}
