#include "Platform/Dispatch/DescriptorSource.hpp"

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

#include <asio/io_context.hpp>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace tovi::dispatch;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Serves the main queue on the test's thread until nothing more is ready, without waiting: only what has
// already happened to a descriptor can run.
void runReady(MainQueue& queue) {
    while (queue.loop()->poll() > 0) {
    }
}

} // namespace

// The loop underneath waits edge-triggered; a handler that leaves bytes behind must still be called again for
// them, with nothing more written.
TEST(DescriptorSource, CallsAgainWhileBytesAreLeftUnread) {
    Pipe pipe;
    SerialQueue queue("q");
    std::string read;
    std::promise<void> all;
    DescriptorSource source(queue, pipe.fds[0], DescriptorSource::Readiness::read, [&] {
        EXPECT_TRUE(queue.isCurrent());
        char one = 0;
        if (::read(pipe.fds[0], &one, 1) == 1) {
            read.push_back(one);
            if (read.size() == 5) {
                all.set_value();
            }
        }
    });
    ASSERT_EQ(::write(pipe.fds[1], "hello", 5), 5);
    all.get_future().wait();
    queue.sync([] {});
    EXPECT_EQ(read, "hello");
}

TEST(DescriptorSource, NoCallAfterCancelOnTheQueue) {
    Pipe pipe;
    SerialQueue queue("q");
    int calls = 0;
    std::promise<void> first;
    std::unique_ptr<DescriptorSource> source;
    source = std::make_unique<DescriptorSource>(queue, pipe.fds[0], DescriptorSource::Readiness::read, [&] {
        // Reads nothing, so the descriptor stays ready: only the cancel can stop the calls.
        if (++calls == 1) {
            source->cancel();
            first.set_value();
        }
    });
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    first.get_future().wait();
    ASSERT_EQ(::write(pipe.fds[1], "y", 1), 1);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(calls, 1);
}

TEST(DescriptorSource, WaitsForRoomToWrite) {
    Pipe pipe;
    // Fill the pipe, so the source has to wait until the test reads.
    const std::string block(4096, 'x');
    while (::write(pipe.fds[1], block.data(), block.size()) > 0) {
    }
    SerialQueue queue("q");
    std::promise<void> writable;
    bool once = false;
    DescriptorSource source(queue, pipe.fds[1], DescriptorSource::Readiness::write, [&] {
        if (!once) {
            once = true;
            writable.set_value();
        }
    });
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_FALSE(once);
    char buffer[65536];
    while (::read(pipe.fds[0], buffer, sizeof buffer) > 0) {
    }
    writable.get_future().wait();
}

TEST(DescriptorSource, AQueueWithoutALoopIsRefused) {
    Pipe pipe;
    ManualExecutor executor;
    EXPECT_THROW(
        DescriptorSource(executor.makeQueue("manual"), pipe.fds[0], DescriptorSource::Readiness::read, [] {}),
        std::logic_error);
}

// The end of a connection is seen when it happens, however much data waits unread (a socket that another
// thread reads), and data alone never counts.
TEST(DescriptorSource, HangUpIsTheEndOfTheConnectionNotItsData) {
    struct Case {
        const char* what;
        int type;
        bool closes; // else the peer only shuts its sending side
    };
    const Case cases[] = {
        {"a stream whose peer shuts its sending side", SOCK_STREAM, false},
        {"a stream whose peer closes", SOCK_STREAM, true},
        {"packets (as call audio) whose peer closes", SOCK_SEQPACKET, true},
    };
    for (const auto& c : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
        MainQueue queue;
        int calls = 0;
        std::unique_ptr<DescriptorSource> source;
        source = std::make_unique<DescriptorSource>(queue, ends[0], DescriptorSource::Readiness::hangUp, [&] {
            ++calls;
            source->cancel();
        });
        runReady(queue);
        ASSERT_EQ(::send(ends[1], "data", 4, 0), 4);
        runReady(queue);
        EXPECT_EQ(calls, 0) << c.what;

        if (c.closes) {
            ::close(ends[1]);
        } else {
            ::shutdown(ends[1], SHUT_WR);
        }
        runReady(queue);
        EXPECT_EQ(calls, 1) << c.what;
        char buffer[8];
        EXPECT_EQ(::recv(ends[0], buffer, sizeof buffer, 0), 4)
            << c.what << ": the data is left to its reader";
        ::close(ends[0]);
        if (!c.closes) {
            ::close(ends[1]);
        }
    }

    // Nothing that epoll can't watch (/dev/null) ever ends.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    MainQueue queue;
    int calls = 0;
    DescriptorSource source(queue, null, DescriptorSource::Readiness::hangUp, [&] { ++calls; });
    runReady(queue);
    EXPECT_EQ(calls, 0);
    source.cancel();
    runReady(queue);
    ::close(null);
}
