/*
 * Checks that LineWriter keeps each line whole when four threads write at once through a small
 * non-blocking pipe that forces partial writes and EAGAIN. It also checks that a write to a pipe
 * with no reader returns EPIPE and calls the close handler once for each line.
 */
#include "Platform/Process/LineWriter.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using tovi::process::LineWriter;

TEST(LineWriter, LinesFromManyThreadsNeverMixWithinALine) {
    int fds[2];
    // A non-blocking pipe with a small buffer forces partial writes and EAGAIN while the reader is slow.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[0], F_SETFL, 0);
    int closed = 0;
    LineWriter writer(fds[1], [&] { ++closed; });
    std::string all;
    // The read end was made blocking again, so this loop waits for data and stops only at end of
    // file, after the write end closes.
    std::thread reader([&] {
        char buffer[1000];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // "thread t " is 9 characters, so with 3000 filler characters each line is 3009 bytes;
            // any other length read back means lines were split or mixed.
            const std::string line = "thread " + std::to_string(t) + " " + std::string(3000, char('a' + t));
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(writer.write(line), 0);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 3009u);
        // Index 9 is the first filler character; it must be the only character from there to the
        // end, so no other thread's letters crept in.
        const char mark = line[9];
        EXPECT_EQ(line.find_first_not_of(mark, 9), std::string::npos);
    }
    // 4 threads × 50 lines each.
    EXPECT_EQ(count, 200);
    // EAGAIN waited for, never taken for a gone reader.
    EXPECT_EQ(closed, 0);
}

TEST(LineWriter, AGoneReaderIsReportedAsEpipeAndClosedOncePerLine) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    int closed = 0;
    LineWriter writer(fds[1], [&] { ++closed; });
    // With SIGPIPE ignored, the write fails with EPIPE rather than killing the process, and the
    // close handler runs.
    EXPECT_EQ(writer.write("nobody reads this"), EPIPE);
    EXPECT_EQ(closed, 1);
    // A second line calls the close handler again: once per line, not once per writer.
    EXPECT_EQ(writer.write("K"), EPIPE);
    EXPECT_EQ(closed, 2);
    ::close(fds[1]);
}
