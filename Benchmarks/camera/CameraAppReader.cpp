// The camera benchmark's app side: reads 32BGRA frames of the given size from standard input (what
// "gst-launch-1.0 pipewiresrc ! fdsink" writes) until its end, reads the time each was handed over from the
// blue bytes of its first eight pixels, and prints "frames <fed frames> latency_ms <median>". Only frames that
// carry the feeder's stamp count: a camera's idle pictures before and after the feeding are no work done for
// the feeder, and counting them would lower the figure of the camera that sends them.
//
//   CameraAppReader <width> <height>

#include "Platform/Process/Descriptor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: CameraAppReader <width> <height>\n");
        return 2;
    }
    const std::size_t bytes = std::size_t(std::atoi(argv[1])) * std::size_t(std::atoi(argv[2])) * 4;
    std::vector<std::byte> frame(bytes);
    std::vector<double> latencies;
    std::size_t frames = 0;
    for (;;) {
        std::size_t have = 0;
        while (have < bytes) {
            const ssize_t got = tovi::process::readSome(STDIN_FILENO, std::span(frame).subspan(have));
            if (got <= 0) {
                break;
            }
            have += std::size_t(got);
        }
        if (have < bytes) {
            break;
        }
        timespec time{};
        clock_gettime(CLOCK_MONOTONIC, &time);
        const std::uint64_t now = std::uint64_t(time.tv_sec) * 1'000'000'000 + std::uint64_t(time.tv_nsec);
        std::uint64_t stamp = 0;
        for (int i = 0; i < 8; ++i) {
            stamp |= std::uint64_t(std::to_integer<std::uint8_t>(frame[std::size_t(i) * 4])) << (8 * i);
        }
        if (stamp != 0 && stamp <= now && now - stamp < 60'000'000'000ull) {
            latencies.push_back(double(now - stamp) / 1e6);
            ++frames;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    std::printf("frames %zu latency_ms %.2f\n", frames, median);
    return 0;
}
