/*
 * Tests EndLatch, which is built from two callbacks: one takes the status of the end that wins,
 * the other runs for any end after it. Both throw here, so the calling thread unwinds rather than
 * leaving or parking. The tests race two threads to end, check that a line another thread writes
 * during the exit cannot follow the end line, and check that an end without a line writes nothing.
 */
#include "Platform/Process/EndLatch.hpp"

#include "Platform/Process/LineWriter.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Reads until read gives 0 or -1. The write end is closed before this is called, so the data is
// followed by end of file.
std::string drain(int descriptor) {
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(descriptor, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

// Whether a thread of this process sleeps (state S), as one does while it waits for a lock.
bool sleeps(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto nameEnd = line.rfind(')');
    // A stat line reads pid, (name), state. The search takes the last ')' because the name may
    // itself hold one, and the state letter sits two characters after it.
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

// pread reads from offset 0 without moving the file offset; a failed read yields an empty string.
std::string contents(int file) {
    struct stat status {};
    ::fstat(file, &status);
    std::string all(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = ::pread(file, all.data(), all.size(), 0);
    all.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return all;
}

} // namespace

TEST(EndLatch, TheFirstOfTwoThreadsEndsAndTheOtherDoesNothing) {
    // Two hundred rounds give either thread many chances to win the race.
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
        // Both threads spin on go so that their end calls start together. Each one swallows
        // whichever of Ended or Parked its call throws.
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

        // Exactly one thread must exit and the other park. The line in the pipe must belong to the
        // status that was stored, which is the winner's.
        ASSERT_EQ(exits.load(), 1);
        ASSERT_EQ(parks.load(), 1);
        ASSERT_TRUE(latch.hasEnded());
        // The line written is the line of the end that won.
        ASSERT_EQ(written, status.load() == 1 ? "ERROR one\n" : "STOPPED two\n");
    }
}

TEST(EndLatch, ALineThatAnotherThreadWritesAsTheProcessEndsNeverFollowsTheEndLine) {
    // A memfd lets the exit callback read the file's contents at the very moment the process would
    // leave.
    const int file = ::memfd_create("lines", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    LineWriter writer(file);
    std::atomic<pid_t> noterThread{0};
    std::atomic<bool> go{false};
    std::atomic<bool> wrote{false};
    std::thread noter([&] {
        noterThread.store(::gettid());
        while (!go.load()) {
        }
        writer.write("late");
        wrote.store(true);
    });
    while (noterThread.load() == 0) {
    }
    std::string atExit;
    EndLatch latch(
        [&](int value) {
            // The other thread writes its line now, while the process is leaving: it must wait for the
            // writer (and so sleep) rather than get its line out.
            go.store(true);
            // Spins until the noter has either got its line out, which would put "late" into
            // atExit and fail the test, or is asleep waiting for the writer.
            while (!wrote.load() && !sleeps(noterThread.load())) {
            }
            atExit = contents(file);
            throw Ended{value};
        },
        [] { throw Parked{}; });
    EXPECT_THROW(latch.end(1, writer, "ERROR last"), Ended);
    noter.join();
    EXPECT_EQ(atExit, "ERROR last\n");
    ::close(file);
}

TEST(EndLatch, AnEndWithoutALineWritesNothing) {
    int exited = -1;
    // The comma expression records the status before it throws.
    EndLatch latch([&](int value) { exited = value, throw Ended{value}; }, [] { throw Parked{}; });
    EXPECT_FALSE(latch.hasEnded());
    EXPECT_THROW(latch.end(0), Ended);
    EXPECT_EQ(exited, 0);
    // A second end runs only the parking callback, so exited keeps the first status, 0.
    EXPECT_THROW(latch.end(1), Parked);
    EXPECT_EQ(exited, 0);
}
