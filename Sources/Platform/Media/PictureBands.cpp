#include "Platform/Media/PictureBands.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace tovi::media {

namespace {

// Beyond about this many threads the work waits on memory rather than on the threads.
constexpr int mostSharedThreads = 8;

// True while this thread runs bands of a job: work that shares out work of its own then does it alone.
thread_local bool inBand = false;

int cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The first row of band `band` of `count` over `rows` rows that start on multiples of `step`; band `count`
// gives `rows`.
int bandStart(int band, int count, int rows, int step) {
    if (band >= count) {
        return rows;
    }
    const long long starts = (static_cast<long long>(rows) + step - 1) / step;
    return static_cast<int>(starts * band / count * step);
}

} // namespace

// One job at a time: its bands are claimed under the lock, so a worker that wakes late finds nothing left
// rather than a band of a job that has ended.
//
// Threads sleep on atomics (futexes), not on condition variables: the C library's condition variable of this
// system (glibc before 2.41) can lose a wakeup and leave a broadcast waiting for ever on sleepers that moved
// on (its bug 25847), which stopped a whole picture operation under load.
struct PictureBands::Pool {
    std::mutex caller; // held by the one caller whose job the workers share
    std::mutex mutex;
    // Raised after each change a worker waits for (a job, or stopping): a worker reads it before it looks, so
    // a change made after its look wakes it.
    std::atomic<unsigned> wakeups = 0;
    const std::function<void(int)>* work = nullptr;
    int next = 0; // bands next to end - 1 are still to run
    int end = 0;
    std::atomic<int> unfinished = 0; // the caller sleeps on it until the last band ends
    bool stopping = false;
    std::vector<std::thread> threads;

    void serve() {
        inBand = true;
        for (;;) {
            const unsigned seen = wakeups.load(std::memory_order_acquire);
            std::unique_lock lock(mutex);
            if (stopping) {
                return;
            }
            if (next < end) {
                runBand(lock, next++);
                continue;
            }
            lock.unlock();
            wakeups.wait(seen, std::memory_order_acquire);
        }
    }

    void wakeWorkers() {
        wakeups.fetch_add(1, std::memory_order_release);
        wakeups.notify_all();
    }

    // Runs a band of the job with the lock released; the lock is held again on return.
    void runBand(std::unique_lock<std::mutex>& lock, int band) {
        const auto* job = work;
        lock.unlock();
        (*job)(band);
        if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            unfinished.notify_all();
        }
        lock.lock();
    }
};

PictureBands& PictureBands::shared() {
    static PictureBands bands({std::min(mostSharedThreads, cores())});
    return bands;
}

PictureBands::PictureBands(Shape shape) : shape_(shape), pool_(std::make_unique<Pool>()) {
    shape_.threads = std::max(1, shape_.threads);
    shape_.bandsPerThread = std::max(1, shape_.bandsPerThread);
    shape_.minimumBandPixels = std::max(1, shape_.minimumBandPixels);
    // The workers take no signals: those stay with the program's own threads, whatever they block. Faults
    // are the exception: a fault a worker causes (a store into a mapped file that lost its pages) must reach
    // the handler on the worker itself, and a blocked one would kill the process instead.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        for (int i = 1; i < shape_.threads; ++i) {
            pool_->threads.emplace_back([pool = pool_.get()] { pool->serve(); });
            pthread_setname_np(pool_->threads.back().native_handle(), "tovi-bands");
        }
    } catch (const std::system_error&) {
        // Fewer threads only make the work slower: the caller takes whatever no worker does.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

PictureBands::~PictureBands() {
    {
        std::lock_guard lock(pool_->mutex);
        pool_->stopping = true;
    }
    pool_->wakeWorkers();
    for (auto& thread : pool_->threads) {
        thread.join();
    }
}

void PictureBands::run(int count, const std::function<void(int band)>& work) {
    std::unique_lock<std::mutex> caller;
    if (count > 1 && !pool_->threads.empty() && !inBand) {
        caller = std::unique_lock(pool_->caller, std::try_to_lock);
    }
    if (!caller.owns_lock()) {
        for (int band = 0; band < count; ++band) {
            work(band);
        }
        return;
    }
    inBand = true;
    Pool& pool = *pool_;
    std::unique_lock lock(pool.mutex);
    pool.work = &work;
    pool.next = 0;
    pool.end = count;
    pool.unfinished.store(count, std::memory_order_relaxed);
    lock.unlock();
    pool.wakeWorkers();
    lock.lock();
    // The caller works from the last band up: the foot of a picture it has just made is still in its cache.
    while (pool.next < pool.end) {
        pool.runBand(lock, --pool.end);
    }
    lock.unlock();
    for (int left = pool.unfinished.load(std::memory_order_acquire); left != 0;
         left = pool.unfinished.load(std::memory_order_acquire)) {
        pool.unfinished.wait(left, std::memory_order_acquire);
    }
    lock.lock();
    pool.work = nullptr;
    pool.next = 0;
    pool.end = 0;
    inBand = false;
}

bool PictureBands::rows(int rows, long long pixels, int step,
                        const std::function<bool(int first, int end)>& work) {
    step = std::max(1, step);
    const long long starts = (static_cast<long long>(std::max(0, rows)) + step - 1) / step;
    const int count = static_cast<int>(
        std::max(1LL, std::min({static_cast<long long>(shape_.threads) * shape_.bandsPerThread, starts,
                                pixels / shape_.minimumBandPixels})));
    std::atomic<bool> good = true;
    run(count, [&](int band) {
        const int first = bandStart(band, count, rows, step);
        const int end = std::min(rows, bandStart(band + 1, count, rows, step));
        if (first < end && !work(first, end)) {
            good = false;
        }
    });
    return good;
}

} // namespace tovi::media
