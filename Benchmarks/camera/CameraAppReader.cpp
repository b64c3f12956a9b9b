// The camera benchmark's app side: reads 32BGRA frames of the given size from standard input (what
// "gst-launch-1.0 pipewiresrc ! fdsink" writes) until its end, reads the time each was handed over from its
// stamp (Stamp.hpp), and prints "frames <fed frames received> latency_ms <median> p99_ms <99th percentile>".
// A frame counts once, when it first arrives: only stamps later than every stamp seen before count, so a
// camera that sends a picture again gets no credit for it, and its idle pictures before and after the
// feeding (no stamp) are no work done for the feeder.
//
//   CameraAppReader <width> <height>

#include "Platform/Process/Descriptor.hpp"
#include "Stamp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    std::uint64_t newest = 0;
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
        const std::uint64_t now = tovi::bench::monotonicNanos();
        const std::uint64_t stamp = tovi::bench::stampOf(frame.data());
        if (stamp > newest && stamp <= now && now - stamp < 60'000'000'000ull) {
            newest = stamp;
            latencies.push_back(double(now - stamp) / 1e6);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double share) {
        if (latencies.empty()) {
            return 0.0;
        }
        const auto rank = std::size_t(std::ceil(share * double(latencies.size())));
        return latencies[std::clamp<std::size_t>(rank, 1, latencies.size()) - 1];
    };
    std::printf("frames %zu latency_ms %.2f p99_ms %.2f\n", latencies.size(), percentile(0.5),
                percentile(0.99));
    return 0;
}
