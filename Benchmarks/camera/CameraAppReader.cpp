// The camera benchmark's app side: reads 32BGRA frames of the given size from standard input (what
// "gst-launch-1.0 pipewiresrc ! fdsink" writes) until its end, reads the time each was handed over from its
// stamp (Stamp.hpp), and prints "frames <fed frames received> latency_ms <median> p99_ms <99th percentile>
// first_ms <median> first_p99_ms <99th percentile>": the latency of the whole frame in this reader, and of
// its first bytes, which come as soon as the app writes the frame out. The difference is the frame's way
// through the pipe between the app and this reader, the same for every camera.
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
    std::vector<double> firsts;
    std::uint64_t newest = 0;
    for (;;) {
        std::size_t have = 0;
        std::uint64_t first = 0;
        while (have < bytes) {
            const ssize_t got = tovi::process::readSome(STDIN_FILENO, std::span(frame).subspan(have));
            if (got <= 0) {
                break;
            }
            if (have == 0) {
                first = tovi::bench::monotonicNanos();
            }
            have += std::size_t(got);
        }
        if (have < bytes) {
            break;
        }
        const std::uint64_t now = tovi::bench::monotonicNanos();
        const std::uint64_t stamp = tovi::bench::stampOf(frame.data());
        if (stamp > newest && stamp <= first && now - stamp < 60'000'000'000ull) {
            newest = stamp;
            latencies.push_back(double(now - stamp) / 1e6);
            firsts.push_back(double(first - stamp) / 1e6);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(firsts.begin(), firsts.end());
    const auto percentile = [](const std::vector<double>& sorted, double share) {
        if (sorted.empty()) {
            return 0.0;
        }
        const auto rank = std::size_t(std::ceil(share * double(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    };
    std::printf("frames %zu latency_ms %.2f p99_ms %.2f first_ms %.2f first_p99_ms %.2f\n", latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(firsts, 0.5),
                percentile(firsts, 0.99));
    return 0;
}
