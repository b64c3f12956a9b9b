/*
 * Tests readSome, writeAll and writerHasGone on pipes, Unix socket pairs and /dev/null.
 */
#include "Platform/Process/Descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovi::process;

TEST(Descriptor, WriteAllOnAFullNonBlockingPipeWaitsAndWritesEverything) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // One MiB is sent. The pattern i × 7 wraps modulo 256, so a byte lost or out of place shows in
    // the comparison.
    std::vector<std::byte> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = std::byte(i * 7);
    }
    std::vector<std::byte> got;
    // The reader drains the pipe at the same time, 3000 bytes at a time, so writeAll can finish;
    // it stops once readSome no longer gives a positive count.
    std::thread reader([&] {
        std::byte buffer[3000];
        ssize_t n;
        while ((n = readSome(fds[0], buffer)) > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    EXPECT_EQ(writeAll(fds[1], data), 0);
    ::close(fds[1]);
    // The write end was closed first, so the reader reaches end of file and the join returns.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, data);
}

TEST(Descriptor, ReadSomeAnswersZeroAtTheEndAndMinusOneOnFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    std::byte buffer[8];
    EXPECT_EQ(readSome(fds[0], buffer), 0);
    ::close(fds[0]);
    // The descriptor is already closed here.
    EXPECT_EQ(readSome(fds[0], buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

// The writer's end is seen while its last data still waits, on pipes and sockets alike; a file has no writer
// to lose.
TEST(Descriptor, WriterHasGoneOnceThePipeOrSocketIsClosedAtTheOtherEnd) {
    struct Case {
        const char* what;
        bool socket;
        bool shutOnly; // the socket's peer shuts its sending side and stays
    };
    for (const Case c : {Case{"pipe", false, false}, Case{"socket closed", true, false},
                         Case{"socket shut for writing", true, true}}) {
        int fds[2];
        ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                           : ::pipe2(fds, O_CLOEXEC),
                  0);
        // Six bytes are left unread, so writerHasGone must already report the end while data still
        // waits, and again after it is read.
        ASSERT_EQ(::write(fds[1], "probe\n", 6), 6);
        EXPECT_FALSE(writerHasGone(fds[0])) << c.what;
        if (c.shutOnly) {
            ::shutdown(fds[1], SHUT_WR);
        } else {
            ::close(fds[1]);
        }
        EXPECT_TRUE(writerHasGone(fds[0])) << c.what << ": with data waiting";
        std::byte buffer[16];
        EXPECT_EQ(readSome(fds[0], buffer), 6) << c.what;
        EXPECT_TRUE(writerHasGone(fds[0])) << c.what;
        ::close(fds[0]);
        if (c.shutOnly) {
            ::close(fds[1]);
        }
    }
    // /dev/null has no writer, so it is never reported gone.
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(writerHasGone(file));
    ::close(file);
}
