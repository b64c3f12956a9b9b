#include "Platform/Dispatch/DescriptorWatch.hpp"

#include "MainQueueThread.hpp"

#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

using namespace tovi;
using dispatch::DescriptorWatch;

namespace {

struct Pipe {
    int ends[2];
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

} // namespace

TEST(DescriptorWatch, RunsOnTheMainQueueOnceTheDescriptorIsReadyOrItsDeadlineHasPassed) {
    tovi::testing::MainQueueThread main;
    Pipe pipe;
    auto watch = main.sync([&] { return std::make_unique<DescriptorWatch>(main.queue(), pipe.ends[0]); });

    // Readiness: a byte in the pipe.
    std::promise<bool> readable;
    auto readableFuture = readable.get_future();
    main.sync(
        [&] { watch->wait(POLLIN, std::nullopt, [&] { readable.set_value(main.queue().isCurrent()); }); });
    ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
    EXPECT_TRUE(tovi::testing::MainQueueThread::waitFor(readableFuture));
    char byte;
    ASSERT_EQ(::read(pipe.ends[0], &byte, 1), 1);

    // A deadline already behind us: nothing to read, the wait ends at once all the same.
    std::promise<void> due;
    auto dueFuture = due.get_future();
    main.sync([&] { watch->wait(POLLIN, 0, [&] { due.set_value(); }); });
    tovi::testing::MainQueueThread::waitFor(dueFuture);

    // A wait replaced by another, and a cancelled wait, never run, even with the descriptor ready.
    int replacedRuns = 0;
    std::promise<void> second;
    auto secondFuture = second.get_future();
    main.sync([&] {
        watch->wait(POLLIN, std::nullopt, [&] { ++replacedRuns; });
        watch->wait(POLLIN, std::nullopt, [&] { second.set_value(); });
    });
    ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
    tovi::testing::MainQueueThread::waitFor(secondFuture);
    main.sync([&] {
        watch->wait(POLLIN, std::nullopt, [&] { ++replacedRuns; });
        watch->cancel();
    });
    // The byte is still there, so a live wait would have fired; one round through the queue shows it didn't.
    main.sync([] {});
    main.sync([] {});
    EXPECT_EQ(replacedRuns, 0);
    main.sync([&] { watch.reset(); });
}
