// The camera benchmark's full-speed feeder: 32BGRA frames into the camera extension's broker, as the camera
// helper feeds it but as fast as the extension takes them and without writing their pixels, so that what is
// measured is the extension's cost per taken frame. Each frame is stamped (Stamp.hpp) when it is handed
// over. At the end it prints "frames <taken> cpu <seconds of CPU this process used>" on standard error.
//
//   CameraFeeder <runtime directory> <width> <height> <seconds>

#include "Stamp.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraCore/FramePool.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace broker = tovi::camera::broker;

namespace {

using tovi::bench::monotonicNanos;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int feedBroker(const char* runtime, std::uint32_t width, std::uint32_t height, double seconds) {
    auto socket = broker::connectToBroker(runtime);
    constexpr std::uint32_t slots = 3;
    const std::uint32_t rowBytes = width * 4;
    broker::FeederPool pool(slots, rowBytes * height);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        tovi::bench::paint(pool.slot(slot).data(), pool.slot(slot).size());
    }
    const auto send = [&](const broker::Message& message, int descriptor = -1) {
        if (broker::sendPacket(socket.get(), broker::encode(message), descriptor) != 0) {
            std::fprintf(stderr, "CameraFeeder: the extension went away\n");
            std::exit(1);
        }
    };
    send(pool.shape(), pool.descriptor());
    send(broker::StartSink{});
    std::vector<std::uint64_t> inSlot(slots, 0); // the sequence in each slot, 0 when free
    std::uint64_t sequence = 0, handed = 0;
    bool queued = false;
    const std::uint64_t end = monotonicNanos() + std::uint64_t(seconds * 1e9);
    bool started = false;
    while (monotonicNanos() < end) {
        if (started && !queued) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                if (inSlot[slot] == 0) {
                    inSlot[slot] = ++sequence;
                    tovi::bench::stamp(pool.slot(slot).data(), monotonicNanos());
                    send(broker::PutFrame{sequence, slot, width, height, rowBytes, broker::pixelFormatBGRA});
                    queued = true;
                    ++handed;
                    break;
                }
            }
        }
        auto received = broker::receivePacket(socket.get(), broker::maxMessageBytes);
        if (received.kind != broker::Received::Kind::packet) {
            std::fprintf(stderr, "CameraFeeder: the extension went away\n");
            return 1;
        }
        const broker::Message message = broker::decode(received.bytes);
        const auto release = [&](std::uint64_t done) {
            for (auto& held : inSlot) {
                if (held == done) {
                    held = 0;
                }
            }
        };
        if (std::holds_alternative<broker::Started>(message)) {
            started = true;
        } else if (const auto* refused = std::get_if<broker::StartRefused>(&message)) {
            std::fprintf(stderr, "CameraFeeder: refused: %s\n", refused->summary.c_str());
            return 1;
        } else if (std::holds_alternative<broker::Taken>(message)) {
            queued = false;
        } else if (const auto* released = std::get_if<broker::Released>(&message)) {
            release(released->sequence);
        } else if (const auto* dropped = std::get_if<broker::Dropped>(&message)) {
            release(dropped->sequence);
            queued = false;
            --handed;
        }
    }
    send(broker::StopSink{});
    std::fprintf(stderr, "frames %llu cpu %.3f\n", static_cast<unsigned long long>(handed), cpuSeconds());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: CameraFeeder <runtime directory> <width> <height> <seconds>\n");
        return 2;
    }
    return feedBroker(argv[1], std::uint32_t(std::atoi(argv[2])), std::uint32_t(std::atoi(argv[3])),
                      std::atof(argv[4]));
}
