#pragma once

#include <functional>
#include <memory>

namespace tovi::media {

// Runs the work on one picture in horizontal bands side by side on a small fixed pool of threads, the calling
// thread among them, and returns only once every band is done: a picture operation still ends inside the call
// that asks for it. Bands are handed out one at a time, so a thread that is late to start leaves its bands to
// the others. A picture too small to be worth sharing out runs on the calling thread alone.
//
// One picture at a time is shared out; a second caller while one is running does its work alone.
class PictureBands final {
public:
    // Threads that run at once, the caller included, and the least pixels a band gets.
    struct Shape {
        int threads = 1;
        int minimumBandPixels = 16384;
    };

    // The pool that picture operations use unless told otherwise: a thread for each core, at most four.
    static PictureBands& shared();

    explicit PictureBands(Shape shape);
    ~PictureBands();
    PictureBands(const PictureBands&) = delete;
    PictureBands& operator=(const PictureBands&) = delete;

    const Shape& shape() const { return shape_; }

    // The number of bands for work over `rows` rows of `pixels` pixels in all, whose bands start on multiples
    // of `step` rows.
    int bandsFor(int rows, long long pixels, int step = 1) const;

    // Calls work(band) for every band from 0 to count - 1, side by side; returns when all have returned.
    // The work must not throw.
    void run(int count, const std::function<void(int band)>& work);

    // Cuts rows 0 to rows - 1 into bandsFor(rows, pixels, step) bands of nearly equal height, each starting
    // on a multiple of `step`, and calls work(first, end) for each, side by side. False when any band
    // answered false.
    bool rows(int rows, long long pixels, int step, const std::function<bool(int first, int end)>& work);

    // The first row of band `band` of `count` over `rows` rows starting on multiples of `step`; band `count`
    // gives `rows`.
    static int bandStart(int band, int count, int rows, int step = 1);

private:
    struct Pool;
    Shape shape_;
    std::unique_ptr<Pool> pool_;
};

} // namespace tovi::media
