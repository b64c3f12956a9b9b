#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tovi::media {

// An 8-bit 4:2:0 picture in three planes (Y, Cb, Cr), video range. Rows are padded to a multiple of 64 bytes
// so that the scaler and the encoders can use their widest vector loads.
class I420Picture final {
public:
    I420Picture(int width, int height);
    I420Picture(const I420Picture&) = delete;
    I420Picture& operator=(const I420Picture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Plane 0 is luma at full size; planes 1 and 2 are chroma at half size, rounded up.
    std::uint8_t* plane(int index) { return planes_[index]; }
    const std::uint8_t* plane(int index) const { return planes_[index]; }
    int stride(int index) const { return strides_[index]; }
    int planeWidth(int index) const { return index == 0 ? width_ : (width_ + 1) / 2; }
    int planeHeight(int index) const { return index == 0 ? height_ : (height_ + 1) / 2; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const;
    };

    int width_;
    int height_;
    std::unique_ptr<std::uint8_t, Free> storage_;
    std::uint8_t* planes_[3];
    int strides_[3];
};

// Pictures of one size to fill and hand on. A picture returns to the pool when its last holder lets go, so a
// picture that someone still holds (the one kept for repeats, the one being encoded) is never written again.
class I420PicturePool final {
public:
    I420PicturePool(int width, int height, std::size_t idleLimit = 4);
    I420PicturePool(const I420PicturePool&) = delete;
    I420PicturePool& operator=(const I420PicturePool&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // An idle picture, or a new one when every picture is held. Its contents are whatever it held last.
    std::shared_ptr<I420Picture> take();

private:
    struct Idle {
        std::mutex mutex;
        std::vector<std::unique_ptr<I420Picture>> pictures;
        std::size_t limit;
    };

    int width_;
    int height_;
    std::shared_ptr<Idle> idle_;
};

} // namespace tovi::media
