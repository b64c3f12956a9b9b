/*
 * Checks Progress, a unit counter that several threads can update, with a cancellation handler
 * that runs once and an observer called after each change to its counts.
 */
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
    // A second cancel does not call the handler again.
    early.cancel();
    EXPECT_EQ(before, 1);
    EXPECT_TRUE(early.isCancelled());

    int after = 0;
    Progress late(1);
    late.cancel();
    // A handler set on a progress that is already cancelled is called at once.
    late.setCancellationHandler([&] { ++after; });
    EXPECT_EQ(after, 1);
}

TEST(Progress, CountsUnitsFromSeveralThreads) {
    Progress progress(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // No concurrent increment may be lost: 4 threads × 1000 must total exactly 4000.
                progress.addCompletedUnitCount(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(progress.completedUnitCount(), 4000);
    EXPECT_TRUE(progress.isFinished());
    // A total of zero is not finished, even though the completed count equals it.
    EXPECT_FALSE(Progress(0).isFinished());
}

TEST(Progress, TheObserverHearsEveryChangeOfTheCountsAndTheFileIsNamed) {
    Progress progress(1);
    EXPECT_FALSE(progress.fileURL());
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    progress.setObserver(
        [&] { seen.emplace_back(progress.completedUnitCount(), progress.totalUnitCount()); });
    // Setting the file does not call the observer; only changes to the counts do, which gives
    // three entries for three changes.
    progress.setFileURL("/tmp/download");
    progress.setTotalUnitCount(3);
    progress.addCompletedUnitCount(2);
    progress.setCompletedUnitCount(3);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(progress.fileURL(), std::filesystem::path("/tmp/download"));
    progress.setObserver(nullptr);
    // After the observer is cleared, changes go unheard.
    progress.setCompletedUnitCount(0);
    EXPECT_EQ(seen.size(), 3u);
}
