// The camera benchmark's phone camera and main application: 32BGRA frames of the given size written to
// standard output at a camera's pace, frame n due at start + n / rate on CLOCK_MONOTONIC, each stamped (see
// Stamp.hpp) when its write begins. A frame whose time has passed while an earlier one was still being
// written, and whose successor is due too, is left out, as a camera's would be. At the end it prints "frames
// <written>" on standard error.
//
//   CameraPacer <width> <height> <frames per second> <seconds>

#include "Stamp.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

using tovi::bench::monotonicNanos;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: CameraPacer <width> <height> <frames per second> <seconds>\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::size_t bytes = std::size_t(std::atoi(argv[1])) * std::size_t(std::atoi(argv[2])) * 4;
    const double rate = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (bytes == 0 || rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "CameraPacer: a size, a rate and a time above 0\n");
        return 2;
    }
    std::vector<std::byte> frame(bytes);
    tovi::bench::paint(frame.data(), frame.size());
    const auto due = [&](std::uint64_t start, long n) {
        return start + std::uint64_t(double(n) * 1e9 / rate);
    };
    const long count = long(seconds * rate);
    const std::uint64_t start = monotonicNanos();
    long written = 0;
    for (long n = 0; n < count;) {
        const std::uint64_t at = due(start, n);
        const timespec wake{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        tovi::bench::stamp(frame.data(), monotonicNanos());
        for (std::size_t done = 0; done < frame.size();) {
            const ssize_t wrote = ::write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                std::fprintf(stderr, "frames %ld\n", written);
                return 1;
            }
            done += std::size_t(wrote);
        }
        ++written;
        // The next frame, unless the one after it is due already: a frame a whole interval late is left out.
        const std::uint64_t now = monotonicNanos();
        ++n;
        while (n + 1 < count && due(start, n + 1) <= now) {
            ++n;
        }
    }
    std::fprintf(stderr, "frames %ld\n", written);
    return 0;
}
