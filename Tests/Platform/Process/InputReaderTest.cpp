/*
 * Checks that InputReader, started on a descriptor with a serial queue, passes every byte it reads
 * to its first handler and calls its end handler exactly once when the input ends. It also covers
 * a file and /dev/null, and a reader destroyed before its input ends. End calls arrive on the
 * queue's thread, so Ends counts them under a mutex for the test thread to wait on or read.
 */
#include "Platform/Process/InputReader.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/Descriptor.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>

using tovi::dispatch::SerialQueue;
using tovi::process::InputReader;

namespace {

// Shared between the queue's thread, which calls count(), and the test thread, which waits or
// reads; every access to count_ takes mutex_.
class Ends final {
public:
    void count() {
        std::lock_guard lock(mutex_);
        ++count_;
        // Wakes a waitForOne() blocked in wait_for, so the test need not sit out the timeout.
        changed_.notify_all();
    }

    // The limit only stops a hung test.
    int waitForOne() {
        std::unique_lock lock(mutex_);
        // The predicate also covers an end counted before the wait began. On timeout this returns
        // 0, so the caller's check fails instead of hanging.
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return count_ > 0; });
        return count_;
    }

    int now() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace

TEST(InputReader, ReadsPastWhateverComesAndEndsOnceWhenTheInputEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    SerialQueue queue("input");
    Ends ended;
    std::size_t read = 0;
    InputReader lifeline(
        ends[0], queue,
        {[&](std::span<const std::byte> bytes) { read += bytes.size(); }, [&] { ended.count(); }});
    lifeline.start();

    // More than a pipe holds, and no line feed anywhere.
    const std::string junk(256 * 1024, 'x');
    // 256 KiB is more than the pipe buffer holds, so writeAll() only returns once the reader has
    // drained some of it; a count of 0 here shows that data alone never ends the input.
    ASSERT_EQ(tovi::process::writeAll(ends[1], std::as_bytes(std::span(junk))), 0);
    EXPECT_EQ(ended.now(), 0);
    ::close(ends[1]);

    EXPECT_EQ(ended.waitForOne(), 1);
    // An empty block run synchronously lets everything queued before it run first, so a second end
    // call or a late byte handler would show in the checks below.
    queue.sync([] {});
    EXPECT_EQ(ended.now(), 1);
    EXPECT_EQ(read, junk.size());
    ::close(ends[0]);
}

TEST(InputReader, StopsWatchingWhenItGoesWithoutCallingItAnEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    SerialQueue queue("input");
    Ends ended;
    {
        // The byte handler is left empty; only whether the end handler runs matters here.
        InputReader lifeline(ends[0], queue, {{}, [&] { ended.count(); }});
        lifeline.start();
    }
    ::close(ends[1]);
    // The write end closes only after the reader is gone, and sync runs anything already queued,
    // so a stray end call would be counted.
    queue.sync([] {});
    EXPECT_EQ(ended.now(), 0);
    ::close(ends[0]);
}

// Standard input on /dev/null (a closed one is reopened there) or a file: epoll cannot watch either, and the
// input must still end.
TEST(InputReader, EndsOnInputsTheLoopCannotWatch) {
    char folder[] = "/tmp/input-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/input";
    {
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::write(out, "abc", 3), 3);
        ::close(out);
    }
    struct Case {
        std::string path;
        std::size_t bytes;
    };
    // /dev/null yields 0 bytes and then the end; the file yields the 3 bytes "abc" and then the
    // end.
    for (const Case& c : {Case{"/dev/null", 0}, Case{file, 3}}) {
        const int in = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        SerialQueue queue("input");
        Ends ended;
        std::size_t read = 0;
        InputReader reader(
            in, queue,
            {[&](std::span<const std::byte> bytes) { read += bytes.size(); }, [&] { ended.count(); }});
        reader.start();
        EXPECT_EQ(ended.waitForOne(), 1) << c.path;
        queue.sync([] {});
        EXPECT_EQ(read, c.bytes) << c.path;
        ::close(in);
    }
    ::unlink(file.c_str());
    ::rmdir(folder);
}
