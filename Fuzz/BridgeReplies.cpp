// Tovi Files' bridge client against a main application that answers anything: the first byte picks the
// operation, the rest is sent back as the whole answer (reply line and body) on a real Unix socket. A "list"
// reply read as it is parsed must give what reading its whole document gives, failures included.

#include "FilesBridge/ListingsAgree.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tovi::files;

// The listening side: for each connection, reads the request line, sends the answer of the moment, closes.
class Listener {
public:
    Listener() {
        char folder[] = "/tmp/tovi-fuzz-bridge-XXXXXX";
        container_ = ::mkdtemp(folder);
        std::filesystem::create_directories(container_ / "Bridge");
        const std::string path = (container_ / "Bridge" / "files.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            std::abort();
        }
        std::thread([this] { serve(); }).detach();
    }

    const std::filesystem::path& container() const { return container_; }
    void answer(std::string bytes) {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(bytes);
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            char byte = 0;
            while (::recv(connection, &byte, 1, 0) == 1 && byte != '\n') {
            }
            std::string bytes;
            {
                const std::lock_guard lock(mutex_);
                bytes = answer_;
            }
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t got =
                    ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (got <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(got);
            }
            ::close(connection);
        }
    }

    std::filesystem::path container_;
    int fd_ = -1;
    std::mutex mutex_;
    std::string answer_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Listener listener;
    static AppBridgeFinderDevice device("FUZZ", listener.container(), std::chrono::seconds(10));
    if (size < 1) {
        return 0;
    }
    listener.answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    try {
        switch (data[0] % 5) {
        case 0:
            if (const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
                !tovi::testing::listingsAgree(answer.substr(0, answer.find('\n')))) {
                std::abort();
            }
            device.list("/sdcard/Download");
            break;
        case 1:
            device.stat("/sdcard/Download/a.txt");
            break;
        case 2: {
            tovi::fileprovider::Progress progress(1);
            device.download("/sdcard/Download/a.txt", listener.container() / "download", progress);
            break;
        }
        case 3:
            device.thumbnail("/sdcard/DCIM/a.jpg", 256);
            break;
        default:
            device.changes(std::string("token"));
            break;
        }
    } catch (const FinderDeviceError&) {
        // The answers the system gets for a bad reply.
    } catch (const std::filesystem::filesystem_error&) {
        // The download's own file.
    }
    return 0;
}
