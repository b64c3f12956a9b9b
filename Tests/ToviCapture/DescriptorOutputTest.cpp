/*
 * Tests DescriptorOutput, which writes byte blocks to a descriptor and reports a closed reader or
 * a write failure through two callbacks. The tests cover order and completeness with blocking and
 * non-blocking pipes, a vanished reader counted as closed, and other errors as a failure message.
 * They also check that socket writes raise no SIGPIPE and that the TCP connect helper works.
 * Reports records both callbacks under a mutex and lets a test wait for the first.
 */
#include "ToviCapture/DescriptorOutput.hpp"

#include "TcpListener.hpp"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tovi::capture;

namespace {

// What the output reported; the time limit only stops a hung test.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    int closed = 0;
    std::vector<std::string> failures;

    std::function<void()> onClosed() {
        return [this] {
            std::lock_guard lock(mutex);
            ++closed;
            changed.notify_all();
        };
    }
    std::function<void(std::string)> onFailed() {
        return [this](std::string message) {
            std::lock_guard lock(mutex);
            failures.push_back(std::move(message));
            changed.notify_all();
        };
    }
    // Waits at most 30 seconds; with no report by then it returns anyway and the checks after it
    // fail.
    void waitForOne() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return closed > 0 || !failures.empty(); });
    }
};

// Byte i is i × 7 + seed modulo 256, so seed 2 gives 2, 9, 16, …; blocks with different seeds
// differ, which makes reordered or lost blocks show in a comparison.
Bytes numbered(std::size_t size, int seed) {
    Bytes bytes(size);
    for (std::size_t at = 0; at < size; ++at) {
        bytes[at] = static_cast<std::uint8_t>(at * 7 + static_cast<std::size_t>(seed));
    }
    return bytes;
}

// Polls every millisecond for up to 30 seconds.
void waitForNoBacklog(const DescriptorOutput& output) {
    for (int look = 0; look < 30000 && output.backlog() != 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Closes both ends when destroyed; declared before the output, it outlives it.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) {
            close(read);
        }
        if (write >= 0) {
            close(write);
        }
    }
};

} // namespace

TEST(DescriptorOutput, WritesEveryCallWholeAndInOrderWhileCountingWhatWaits) {
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
        Pipe pipe;
        if (nonBlocking) {
            // O_NONBLOCK makes writes to a full pipe fail with EAGAIN instead of waiting, which
            // the output must handle too.
            fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
        }
        Reports reports;
        DescriptorOutput output(pipe.write, reports.onClosed(), reports.onFailed());
        Bytes expected;
        // Far more than a pipe holds, while nobody reads yet.
        for (int write = 0; write < 40; ++write) {
            // Blocks grow from 10,000 to 48,883 bytes, 1,177,660 bytes in all, far beyond what the
            // pipe holds.
            Bytes bytes = numbered(10'000 + static_cast<std::size_t>(write) * 997, write);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            output.write(std::move(bytes));
        }
        // Nothing has been read yet, so the backlog must report more than three waiting.
        EXPECT_GT(output.backlog(), 3);
        const std::string got = tovi::testing::readAtLeast(pipe.read, expected.size());
        EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
        waitForNoBacklog(output);
        EXPECT_EQ(output.backlog(), 0);
        EXPECT_EQ(reports.closed, 0);
        EXPECT_TRUE(reports.failures.empty());
    }
}

TEST(DescriptorOutput, AReaderThatIsGoneCountsAsClosed) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::function<std::pair<int, int>()> open; // the descriptor to write and its other end
        bool reset;
    };
    const Case cases[] = {
        {"pipe",
         [] {
             int fds[2];
             pipe2(fds, O_CLOEXEC);
             return std::pair{fds[1], fds[0]};
         },
         false},
        {"socket pair",
         [] {
             int fds[2];
             socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
             return std::pair{fds[0], fds[1]};
         },
         false},
        {"TCP connection reset by the reader",
         [] {
             tovi::testing::TcpListener listener;
             const int socket = DescriptorOutput::connect(listener.port());
             return std::pair{socket, listener.accept()};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [descriptor, other] = c.open();
        if (c.reset) {
            // Lingering on with a zero timeout makes close() send a reset instead of an orderly
            // end.
            const linger abort{1, 0};
            setsockopt(other, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        // The other end closes before any write, so the first write already finds no reader.
        close(other);
        Reports reports;
        DescriptorOutput output(descriptor, reports.onClosed(), reports.onFailed());
        output.write(numbered(100, 1));
        output.write(numbered(100, 2));
        // Two writes may each see the closed reader, so at least one report is expected rather
        // than exactly one.
        reports.waitForOne();
        waitForNoBacklog(output);
        EXPECT_GE(reports.closed, 1);
        EXPECT_TRUE(reports.failures.empty());
        close(descriptor);
    }
}

TEST(DescriptorOutput, AnyOtherWriteErrorIsAFailureWithTheSystemsText) {
    struct Case {
        const char* name;
        int descriptor;
        const char* failure;
    };
    // Writes to /dev/full fail with ENOSPC, and writes to a descriptor opened read-only fail with
    // EBADF; the message is "output failed: " followed by the system's text.
    const Case cases[] = {
        {"full device", open("/dev/full", O_WRONLY | O_CLOEXEC), "output failed: No space left on device"},
        {"read-only descriptor", open("/dev/null", O_RDONLY | O_CLOEXEC),
         "output failed: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports reports;
        DescriptorOutput output(c.descriptor, reports.onClosed(), reports.onFailed());
        output.write(numbered(64, 0));
        reports.waitForOne();
        EXPECT_EQ(reports.failures, std::vector<std::string>{c.failure});
        EXPECT_EQ(reports.closed, 0);
        close(c.descriptor);
    }
}

TEST(DescriptorOutput, ASocketWriteToAGoneReaderRaisesNoSigpipe) {
    // In a child with SIGPIPE's default action: a write that raised it would end the child by the signal.
    const pid_t child = fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        close(fds[1]);
        Reports reports;
        DescriptorOutput output(fds[0], reports.onClosed(), reports.onFailed());
        output.write(numbered(10, 0));
        reports.waitForOne();
        _exit(reports.closed == 1 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescriptorOutput, ConnectsToTheLocalListenerWithoutDelayOrSaysWhyNot) {
    tovi::testing::TcpListener listener;
    // connect must return a socket with TCP_NODELAY on, so small blocks go out without delay.
    const int socket = DescriptorOutput::connect(listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_EQ(noDelay, 1);
    close(accepted);
    close(socket);

    const std::uint16_t port = listener.port();
    // With the listener closed, connecting to its port is refused, and the OutputError names the
    // address and the system's reason.
    listener.close();
    try {
        DescriptorOutput::connect(port);
        ADD_FAILURE() << "connected to nobody";
    } catch (const OutputError& error) {
        EXPECT_EQ(error.message(),
                  "no connection to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
}
