// The camera benchmark's feeder: 32BGRA frames as fast as they are taken, either into the camera extension's
// broker (as the camera helper feeds it) or onto standard output (for a GStreamer virtual camera reading
// fdsrc). Each frame carries the CLOCK_MONOTONIC time at which it was handed over in the blue bytes of its
// first eight pixels, so that the app's reader can tell the latency. At the end it prints
// "frames <handed over> cpu <seconds of CPU this process used>" on standard error.
//
//   CameraFeeder broker <runtime directory> <width> <height> <seconds>
//   CameraFeeder stdout <width> <height> <seconds>

#include "Platform/CameraBroker/BrokerListener.hpp"
#include "Platform/CameraBroker/BrokerProtocol.hpp"
#include "Platform/CameraBroker/BrokerSocket.hpp"
#include "Platform/CameraBroker/FramePool.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace broker = tovi::camera::broker;

namespace {

std::uint64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::uint64_t(time.tv_sec) * 1'000'000'000 + std::uint64_t(time.tv_nsec);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void paint(std::byte* pixels, std::size_t bytes) {
    const std::uint8_t pixel[4] = {0x8C, 0x61, 0x33, 0xFF};
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        std::memcpy(pixels + i, pixel, 4);
    }
}

void stamp(std::byte* pixels) {
    const std::uint64_t time = now();
    for (int i = 0; i < 8; ++i) {
        pixels[i * 4] = std::byte(time >> (8 * i));
    }
}

int feedBroker(const char* runtime, std::uint32_t width, std::uint32_t height, double seconds) {
    auto socket = broker::connectToBroker(runtime);
    constexpr std::uint32_t slots = 3;
    const std::uint32_t rowBytes = width * 4;
    broker::FeederPool pool(slots, rowBytes * height);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        paint(pool.slot(slot).data(), pool.slot(slot).size());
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
    const std::uint64_t end = now() + std::uint64_t(seconds * 1e9);
    bool started = false;
    while (now() < end) {
        if (started && !queued) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                if (inSlot[slot] == 0) {
                    inSlot[slot] = ++sequence;
                    stamp(pool.slot(slot).data());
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

int feedStdout(std::uint32_t width, std::uint32_t height, double seconds) {
    std::vector<std::byte> frame(std::size_t(width) * height * 4);
    paint(frame.data(), frame.size());
    std::uint64_t handed = 0;
    const std::uint64_t end = now() + std::uint64_t(seconds * 1e9);
    // A reader that stops taking frames must not hold the feeder past its time.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    while (now() < end) {
        stamp(frame.data());
        std::size_t written = 0;
        while (written < frame.size() && now() < end) {
            pollfd fd{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            const ssize_t wrote = write(STDOUT_FILENO, frame.data() + written, frame.size() - written);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "frames %llu cpu %.3f\n", static_cast<unsigned long long>(handed),
                             cpuSeconds());
                return 0;
            }
            written += wrote > 0 ? std::size_t(wrote) : 0;
        }
        handed += written == frame.size() ? 1 : 0;
    }
    std::fprintf(stderr, "frames %llu cpu %.3f\n", static_cast<unsigned long long>(handed), cpuSeconds());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "broker" && argc == 6) {
        return feedBroker(argv[2], std::uint32_t(std::atoi(argv[3])), std::uint32_t(std::atoi(argv[4])),
                          std::atof(argv[5]));
    }
    if (mode == "stdout" && argc == 5) {
        return feedStdout(std::uint32_t(std::atoi(argv[2])), std::uint32_t(std::atoi(argv[3])),
                          std::atof(argv[4]));
    }
    std::fprintf(stderr, "usage: CameraFeeder broker <runtime directory> <width> <height> <seconds>\n"
                         "       CameraFeeder stdout <width> <height> <seconds>\n");
    return 2;
}
