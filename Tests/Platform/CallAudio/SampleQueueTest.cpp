#include "Platform/CallAudio/SampleQueue.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <vector>

namespace tovi::callaudio {
namespace {

std::vector<float> counting(float first, std::size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

TEST(SampleQueueTest, KeepsTheNewestEightThousandAndReadsOldestFirst) {
    SampleQueue queue;
    queue.write(counting(0, 10000));
    EXPECT_EQ(queue.size(), 8000u);
    std::vector<float> read(100);
    EXPECT_EQ(queue.read(read), 100u);
    EXPECT_EQ(read, counting(2000, 100));

    // Across the ring's end, in pieces, with the oldest dropped as new ones come.
    queue.write(counting(10000, 5000));
    std::vector<float> rest(8000);
    EXPECT_EQ(queue.read(rest), 8000u);
    EXPECT_EQ(rest, counting(7000, 8000));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(SampleQueueTest, ShortReadsEndInZerosAndEmptyTheQueue) {
    SampleQueue queue;
    queue.write(counting(1, 100));
    std::vector<float> read(512, -1.0f);
    EXPECT_EQ(queue.read(read), 100u);
    EXPECT_EQ(std::vector(read.begin(), read.begin() + 100), counting(1, 100));
    EXPECT_EQ(std::vector(read.begin() + 100, read.end()), std::vector<float>(412, 0.0f));
    EXPECT_EQ(queue.read(read), 0u);
    EXPECT_EQ(read, std::vector<float>(512, 0.0f));

    queue.write(counting(1, 300));
    queue.clear();
    EXPECT_EQ(queue.read(read), 0u);
}

// A writer and a reader on threads of their own: whatever the reader gets is in order, with losses only where
// the writer ran ahead, and never a sample the writer did not write.
TEST(SampleQueueTest, AWriterAndAReaderOnTheirOwnThreadsKeepTheOrder) {
    SampleQueue queue;
    constexpr int total = 2'000'000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int next = 1; next <= total; next += 137) {
            const auto piece = counting(static_cast<float>(next), 137);
            queue.write(piece);
        }
        written = true;
    });
    float last = 0;
    bool ordered = true;
    std::vector<float> read(160);
    for (bool done = false; !done;) {
        done = written.load();
        const auto taken = queue.read(read);
        for (std::size_t at = 0; at < taken; ++at) {
            ordered = ordered && read[at] > last;
            last = read[at];
        }
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(last, 0.0f);
}

} // namespace
} // namespace tovi::callaudio
