#include "Platform/Process/EndLatch.hpp"

#include "Platform/Process/LineWriter.hpp"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using tovi::process::EndLatch;
using tovi::process::LineWriter;

namespace {

struct Ended {
    int status;
};
struct Parked {};

std::string drain(int descriptor) {
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(descriptor, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

} // namespace

TEST(EndLatch, TheFirstOfTwoThreadsEndsAndTheOtherDoesNothing) {
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        LineWriter writer(fds[1]);
        std::atomic<int> exits{0};
        std::atomic<int> parks{0};
        std::atomic<int> status{-1};
        EndLatch latch(
            [&](int value) {
                exits.fetch_add(1);
                status.store(value);
                throw Ended{value};
            },
            [&] {
                parks.fetch_add(1);
                throw Parked{};
            });
        std::atomic<bool> go{false};
        auto ender = [&](int value, const char* line) {
            while (!go.load()) {
            }
            try {
                latch.end(value, writer, line);
            } catch (const Ended&) {
            } catch (const Parked&) {
            }
        };
        std::thread a(ender, 1, "ERROR one");
        std::thread b(ender, 2, "STOPPED two");
        go.store(true);
        a.join();
        b.join();
        ::close(fds[1]);
        const std::string written = drain(fds[0]);
        ::close(fds[0]);

        ASSERT_EQ(exits.load(), 1);
        ASSERT_EQ(parks.load(), 1);
        ASSERT_TRUE(latch.hasEnded());
        // The line written is the line of the end that won.
        ASSERT_EQ(written, status.load() == 1 ? "ERROR one\n" : "STOPPED two\n");
    }
}

TEST(EndLatch, AnEndWithoutALineWritesNothing) {
    int exited = -1;
    EndLatch latch([&](int value) { exited = value, throw Ended{value}; }, [] { throw Parked{}; });
    EXPECT_FALSE(latch.hasEnded());
    EXPECT_THROW(latch.end(0), Ended);
    EXPECT_EQ(exited, 0);
    EXPECT_THROW(latch.end(1), Parked);
    EXPECT_EQ(exited, 0);
}
