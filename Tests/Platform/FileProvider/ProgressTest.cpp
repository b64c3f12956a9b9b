#include "Platform/FileProvider/Progress.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace tovi::fileprovider;

TEST(Progress, CancellationHandlerRunsOnceWhetherSetBeforeOrAfterCancelling) {
    int before = 0;
    Progress early(1);
    early.setCancellationHandler([&] { ++before; });
    EXPECT_EQ(before, 0);
    early.cancel();
    early.cancel();
    EXPECT_EQ(before, 1);
    EXPECT_TRUE(early.isCancelled());

    int after = 0;
    Progress late(1);
    late.cancel();
    late.setCancellationHandler([&] { ++after; });
    EXPECT_EQ(after, 1);
}

TEST(Progress, CountsUnitsFromSeveralThreads) {
    Progress progress(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                progress.addCompletedUnitCount(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(progress.completedUnitCount(), 4000);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_FALSE(Progress(0).isFinished());
}
