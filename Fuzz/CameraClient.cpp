// Tovi Camera's client of the camera broker against an extension that answers anything, on a real socket.
// The client looks for the device, reads its streams, names and use, starts the sink, feeds a picture and
// stops, as the feed does. The stand-in extension answers each packet the client sends with the next batch
// of the input's packets, and hangs up when the input is used up.
//
// The input is a list of packets, each a 2-byte length and its bytes; a packet of length 0 ends a batch.

#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraHelper/BrokerCameraSystem.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovi;
using namespace tovi::cameraclient;
namespace broker = tovi::camera::broker;

namespace {

using Batch = std::vector<std::span<const std::byte>>;

std::vector<Batch> batchesOf(std::span<const std::uint8_t> input) {
    std::vector<Batch> batches(1);
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
        const std::size_t length = input[at] | std::size_t{input[at + 1]} << 8;
        at += 2;
        if (length == 0) {
            batches.emplace_back();
            continue;
        }
        const std::size_t taken = std::min(length, input.size() - at);
        batches.back().push_back(std::as_bytes(input.subspan(at, taken)));
        at += taken;
    }
    return batches;
}

// The listening socket, made once; each input is one connection.
int listener(const std::filesystem::path& path) {
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 4) != 0) {
        std::abort();
    }
    return socket;
}

std::filesystem::path socketPath() {
    char folder[] = "/tmp/tovi-fuzz-camera-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::abort();
    }
    return std::filesystem::path(folder) / "camera.sock";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path = socketPath();
    static const int listening = listener(path);
    const std::vector<Batch> batches = batchesOf(std::span(data, size));

    std::thread extension([&batches] {
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        for (const Batch& batch : batches) {
            // One packet of the client's (and any descriptor with it) for each batch.
            const auto received = broker::receivePacket(connection, broker::maxMessageBytes);
            if (received.kind != broker::Received::Kind::packet) {
                break;
            }
            for (const auto packet : batch) {
                broker::sendPacket(connection, packet);
            }
        }
        ::shutdown(connection, SHUT_RDWR);
        // Until the client has gone too, so that its last packets find the connection.
        char byte;
        while (::recv(connection, &byte, 1, 0) > 0) {
        }
        ::close(connection);
    });

    {
        // Before the system: its reader thread may count a taken picture until the system is gone.
        std::atomic<int> taken = 0;
        BrokerCameraSystem system(path, std::chrono::milliseconds(20));
        if (!system.devices().empty()) {
            const auto device = BrokerCameraSystem::deviceId;
            ObjectId sink = 0;
            for (const ObjectId stream : system.streams(device)) {
                system.name(stream);
                if (system.direction(stream) == 0u && sink == 0) {
                    sink = stream;
                }
            }
            system.name(device);
            system.use(device);
            std::shared_ptr<SinkQueue> queue;
            if (sink != 0 &&
                system.copyBufferQueue(
                    sink, [&taken] { ++taken; }, queue) == 0 &&
                system.startStream(device, sink) == 0) {
                const auto pool = system.makeFramePool(16, 16);
                for (int picture = 0; picture < 2 && pool; ++picture) {
                    if (auto frame = pool->take()) {
                        queue->enqueue(*pool, frame, picture);
                    }
                    queue->count();
                    queue->isClosed();
                }
                system.stopStream(device, sink);
            }
            system.use(device);
        }
    }
    // The client has closed its connection: the stand-in ends.
    extension.join();
    return 0;
}
