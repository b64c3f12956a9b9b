#include "Platform/Process/Descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovi::process;

TEST(Descriptor, WriteAllOnAFullNonBlockingPipeWaitsAndWritesEverything) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::vector<std::byte> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = std::byte(i * 7);
    }
    std::vector<std::byte> got;
    std::thread reader([&] {
        std::byte buffer[3000];
        ssize_t n;
        while ((n = readSome(fds[0], buffer)) > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    EXPECT_EQ(writeAll(fds[1], data), 0);
    ::close(fds[1]);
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
    EXPECT_EQ(readSome(fds[0], buffer), -1);
    EXPECT_EQ(errno, EBADF);
}
