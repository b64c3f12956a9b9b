/*
 * Tests LineOutput, which writes each string and a newline to a file descriptor and calls a closed
 * callback when the reader is gone. One test shrinks a nonblocking pipe so that writes hit EAGAIN,
 * and the other closes the read end before writing.
 */
#include "ToviVideo/LineOutput.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

using tovi::video::LineOutput;

TEST(LineOutput, WritesWholeLinesThroughANonBlockingPipe) {
    int fds[2];
    // The write end stays nonblocking while F_SETFL 0 makes the read end blocking again, so the
    // reader thread waits for data. A 4096-byte capacity forces many partial writes.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[0], F_SETFL, 0);
    int closed = 0;
    LineOutput output(fds[1], [&] { ++closed; });
    std::string all;
    std::thread reader([&] {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // Lines far longer than the pipe: EAGAIN must wait, never count as a gone reader.
    const std::string line(20'000, 'x');
    for (int i = 0; i < 5; ++i) {
        output.write(line);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(closed, 0);
    // Each line is 20,000 bytes plus a newline, 100,005 bytes in all. All of it is read before
    // closing the write end ends the reader's loop.
    EXPECT_EQ(all.size(), 5 * (line.size() + 1));
    EXPECT_EQ(all.substr(line.size(), 1), "\n");
}

TEST(LineOutput, AGoneReaderCallsClosedOncePerLine) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    int closed = 0;
    LineOutput output(fds[1], [&] { ++closed; });
    output.write("F 1 1 1280 720");
    EXPECT_EQ(closed, 1);
    output.write("K");
    // Each failing write calls closed again, so the count grows by one per line.
    EXPECT_EQ(closed, 2);
    ::close(fds[1]);
}
