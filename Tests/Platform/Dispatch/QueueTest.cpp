/*
 * Exercises the three queue kinds that run on real threads, and the thread naming they share.
 * SerialQueue runs work one piece at a time on its own thread; sync blocks the caller until its
 * work, and everything queued before it, has run, and rethrows that work's exception.
 * ConcurrentQueue runs work on a pool of the given size. MainQueue serves the thread that calls
 * run until stop is called from its own work. threadName keeps the last dotted part of a label,
 * cut to the fifteen bytes a Linux thread name holds besides its terminator.
 */
#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadName.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tovi::dispatch;

TEST(SerialQueue, RunsWorkOneAtATimeInSubmissionOrderFromManyThreads) {
    SerialQueue queue("now.zentorvik.test");
    std::vector<int> seen;
    // running counts the pieces currently inside their body, so a nonzero value on entry means two
    // overlapped; seen is an unsynchronised vector, so the test depends on the queue running one
    // piece at a time.
    std::atomic<int> running{0};
    bool overlapped = false;
    constexpr int perThread = 500;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Each value encodes its submitter and position as t * 500 + i, so value / 500
                // gives back the thread; for example, 1503 is piece 3 of thread 3.
                queue.async([&, value = t * perThread + i] {
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    seen.push_back(value);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    // The submitters have all joined, so this empty sync waits until all 2000 earlier pieces have
    // run before the checks read seen.
    queue.sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 4u * perThread);
    // Each submitter's own work keeps its order.
    std::vector<int> last(4, -1);
    for (int value : seen) {
        // Only the order within each submitter is checked, because pieces from different threads
        // interleave in whatever order they were queued.
        const int t = value / perThread;
        EXPECT_GT(value, last[t]);
        last[t] = value;
    }
}

TEST(SerialQueue, SyncWaitsForEarlierWorkAndPassesExceptionsBack) {
    SerialQueue queue("q");
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // An exception thrown inside the work comes back out of sync on the calling thread.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueue, SyncFromItsOwnWorkIsRefusedInsteadOfHanging) {
    SerialQueue queue("q");
    bool refused = false;
    queue.sync([&] {
        try {
            // A sync from the queue's own thread would wait for itself, so the queue throws
            // logic_error instead.
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(SerialQueue, IsCurrentOnlyOnItsOwnThread) {
    SerialQueue a("a");
    SerialQueue b("b");
    bool aOnA = false;
    // bOnA starts true, so the check proves isCurrent really returned false.
    bool bOnA = true;
    a.sync([&] {
        aOnA = a.isCurrent();
        bOnA = b.isCurrent();
    });
    EXPECT_TRUE(aOnA);
    EXPECT_FALSE(bOnA);
    EXPECT_FALSE(a.isCurrent());
}

TEST(SerialQueue, AsyncAfterRunsNoEarlierThanItsDelay) {
    SerialQueue queue("q");
    std::promise<std::int64_t> ran;
    const std::int64_t start = queue.clock().now();
    queue.asyncAfter(20ms, [&] { ran.set_value(queue.clock().now()); });
    // Times come from the queue's clock in nanoseconds, so the 20 ms delay is compared as
    // 20,000,000.
    EXPECT_GE(ran.get_future().get() - start, std::chrono::nanoseconds(20ms).count());
}

TEST(ConcurrentQueue, RunsWorkSideBySide) {
    ConcurrentQueue queue("now.zentorvik.test.concurrent", 4);
    // Two pieces that each wait for the other can only both finish if they run at the same time.
    std::promise<void> first;
    std::promise<void> second;
    std::promise<void> done1;
    std::promise<void> done2;
    queue.async([&] {
        first.set_value();
        second.get_future().wait();
        done1.set_value();
    });
    queue.async([&] {
        second.set_value();
        first.get_future().wait();
        done2.set_value();
    });
    done1.get_future().wait();
    done2.get_future().wait();
}

TEST(MainQueue, ServesTheCallingThreadUntilStopped) {
    MainQueue main;
    std::vector<int> order;
    const auto mainThread = std::this_thread::get_id();
    bool onMainThread = false;
    std::thread other([&] {
        main.async([&] { order.push_back(1); });
        main.async([&] {
            order.push_back(2);
            // This is checked inside the work: it runs on the thread that called run, and the
            // queue reports itself current there.
            onMainThread = std::this_thread::get_id() == mainThread && main.isCurrent();
            main.asyncAfter(1ms, [&] {
                order.push_back(3);
                // Calling stop from the queue's own work makes run return, so the test can go on
                // to join the submitting thread.
                main.stop();
            });
        });
    });
    // run blocks this thread to serve the queue, so work posted from the other thread executes
    // here.
    main.run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(onMainThread);
}

TEST(ThreadName, IsTheLastPartOfTheLabelInFifteenBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"now.zentorvik.capture", "capture"},
        {"audio", "audio"},
        {"a.very-long-last-part-of-it", "very-long-last-"},
        {"ends.with.dot.", "ends.with.dot."},
        {"", ""},
    };
    // A last part longer than fifteen bytes is cut; a label ending in a dot keeps the whole label
    // rather than an empty last part; an empty label gives an empty name.
    for (const auto& [label, name] : cases) {
        EXPECT_EQ(tovi::dispatch::threadName(label), name) << label;
    }
}

TEST(ThreadName, QueueThreadsCarryTheirLabel) {
    const auto nameHere = [] {
        char name[16] = {};
        // Sixteen bytes hold a fifteen-byte name plus its terminator.
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    SerialQueue serial("now.zentorvik.files-index");
    std::string serialName;
    serial.sync([&] { serialName = nameHere(); });
    EXPECT_EQ(serialName, "files-index");

    ConcurrentQueue pool("pool.work", 2);
    std::promise<std::string> poolName;
    pool.async([&] { poolName.set_value(nameHere()); });
    // The pool's label "pool.work" gives its threads the name "work".
    EXPECT_EQ(poolName.get_future().get(), "work");
}

// A queue's threads are named before its maker goes on, so no one who looks at the process afterwards (top
// -H, ps -L, a test) finds one under the program's name.
TEST(ThreadName, QueueThreadsAreNamedOnceTheQueueIsMade) {
    const auto names = [] {
        std::vector<std::string> all;
        // Each directory under /proc/self/task is one thread of this process, and its comm file
        // holds that thread's name.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            all.push_back(name);
        }
        return all;
    };
    SerialQueue serial("now.zentorvik.made-serial");
    ConcurrentQueue pool("now.zentorvik.made-pool", 3);
    const auto now = names();
    EXPECT_EQ(std::count(now.begin(), now.end(), "made-serial"), 1);
    // All three pool threads carry the name as soon as the constructor returns, not only once they
    // first run work.
    EXPECT_EQ(std::count(now.begin(), now.end(), "made-pool"), 3);
}
