#pragma once

#include <functional>
#include <memory>

namespace tovi::media {

// Runs the work on one picture in horizontal bands side by side on a small fixed pool of threads, the calling
// thread among them, and returns only once every band is done: a picture operation still ends inside the call
// that asks for it. Bands are handed out one at a time, so a thread that is late to start leaves its bands to
// the others. A picture too small to be worth sharing out runs on the calling thread alone.
//
// One picture at a time is shared out; a second caller while one is running, and work that shares out work
// of its own, do it alone.
class PictureBands final {
public:
    // Threads that run at once, the caller included; bands for each thread, so that bands that a late thread
    // would have run go to the others; and the least pixels a band gets.
    struct Shape {
        int threads = 1;
        int bandsPerThread = 3;
        int minimumBandPixels = 16384;
    };

    // The pool that picture operations use unless told otherwise: a thread for each core, at most eight.
    static PictureBands& shared();

    explicit PictureBands(Shape shape);
    ~PictureBands();
    PictureBands(const PictureBands&) = delete;
    PictureBands& operator=(const PictureBands&) = delete;

    const Shape& shape() const { return shape_; }

    // Cuts rows 0 to rows - 1 of work over `pixels` pixels in all into bands of nearly equal height, each
    // starting on a multiple of `step`: as many as the shape gives, no more than there are such starts, and
    // none with fewer than the least pixels of a band unless there is only one. Calls work(first, end) for
    // each, side by side; false when any band answered false. The work must not throw.
    bool rows(int rows, long long pixels, int step, const std::function<bool(int first, int end)>& work);

    // Calls work(band) for every band from 0 to count - 1, side by side; returns when all have returned.
    // The work must not throw.
    void run(int count, const std::function<void(int band)>& work);

private:
    struct Pool;
    Shape shape_;
    std::unique_ptr<Pool> pool_;
};

} // namespace tovi::media
