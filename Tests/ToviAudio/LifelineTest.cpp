/*
 * Tests Lifeline, which from start() on reads a descriptor and calls its end function when the
 * input ends. Ends counts those calls under a mutex and wakes waitForOne() on each, so the test
 * can wait for a call made on another thread without sleeping.
 */
#include "ToviAudio/Lifeline.hpp"

#include "Platform/Process/Descriptor.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>

using tovi::audio::Lifeline;

namespace {

class Ends final {
public:
    void count() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }

    // The limit only stops a hung test.
    int waitForOne() {
        std::unique_lock lock(mutex_);
        // Returns the count once it is above zero, or whatever it is after 60 s.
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

TEST(Lifeline, ReadsPastWhateverComesAndEndsOnceWhenTheInputEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Ends ended;
    Lifeline lifeline(ends[0], [&] { ended.count(); });
    lifeline.start();

    // More than a pipe holds, and no line feed anywhere.
    const std::string junk(256 * 1024, 'x');
    // The write end blocks, so writeAll finishing shows the lifeline keeps reading and discarding
    // input that holds no line feed.
    ASSERT_EQ(tovi::process::writeAll(ends[1], std::as_bytes(std::span(junk))), 0);
    EXPECT_EQ(ended.now(), 0);
    ::close(ends[1]);

    // Closing the only write end gives the reader end of file, which calls the end function
    // exactly once.
    EXPECT_EQ(ended.waitForOne(), 1);
    ::close(ends[0]);
}

TEST(Lifeline, StopsWatchingWhenItGoesWithoutCallingItAnEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Ends ended;
    {
        // The lifeline is destroyed while both pipe ends are still open, so no end of input ever
        // came; its destruction must stop the watch without calling the end function.
        Lifeline lifeline(ends[0], [&] { ended.count(); });
        lifeline.start();
    }
    EXPECT_EQ(ended.now(), 0);
    ::close(ends[0]);
    ::close(ends[1]);
}
