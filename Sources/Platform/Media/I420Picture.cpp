/*
 * Allocates I420 pictures in one aligned block and recycles them through a pool. The constructor
 * lays out the three planes back to back, each with a 64-byte-padded stride and one spare row. The
 * pool hands out shared_ptrs whose deleter puts the picture back on a shared idle list, up to its
 * limit. When the list is full or the pool is gone, the deleter frees the picture.
 */
#include "Platform/Media/I420Picture.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace tovi::media {

namespace {

constexpr std::size_t alignment = 64;

// Rounds up to a multiple of 64. For example, 100 becomes 128 and 64 stays 64.
int padded(int bytes) {
    return static_cast<int>((static_cast<std::size_t>(bytes) + alignment - 1) / alignment * alignment);
}

} // namespace

// The storage came from std::aligned_alloc, so std::free releases it.
void I420Picture::Free::operator()(std::uint8_t* bytes) const {
    std::free(bytes);
}

I420Picture::I420Picture(int width, int height) : width_(width), height_(height) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("a picture needs a size of at least 1 x 1");
    }
    std::size_t offsets[3];
    std::size_t total = 0;
    for (int index = 0; index < 3; ++index) {
        strides_[index] = padded(planeWidth(index));
        offsets[index] = total;
        // One spare row lets vector code read a little past the last row without leaving the allocation.
        total += static_cast<std::size_t>(strides_[index]) * static_cast<std::size_t>(planeHeight(index) + 1);
    }
    // std::aligned_alloc needs a size that is a multiple of the alignment. Each term is a padded
    // stride times rows, so total is one.
    auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, total));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    storage_.reset(bytes);
    for (int index = 0; index < 3; ++index) {
        planes_[index] = bytes + offsets[index];
    }
}

I420PicturePool::I420PicturePool(int width, int height, std::size_t idleLimit)
    : width_(width), height_(height), idle_(std::make_shared<Idle>()) {
    idle_->limit = idleLimit;
}

std::shared_ptr<I420Picture> I420PicturePool::take() {
    std::unique_ptr<I420Picture> picture;
    {
        std::lock_guard lock(idle_->mutex);
        // Reuses the most recently returned picture.
        if (!idle_->pictures.empty()) {
            picture = std::move(idle_->pictures.back());
            idle_->pictures.pop_back();
        }
    }
    if (!picture) {
        picture = std::make_unique<I420Picture>(width_, height_);
    }
    // The picture may outlive the pool (an encoder still holds it); then it is simply freed.
    std::weak_ptr<Idle> home = idle_;
    // The deleter holds only a weak_ptr, so pictures still out do not keep the idle list alive.
    return std::shared_ptr<I420Picture>(picture.release(), [home](I420Picture* returned) {
        std::unique_ptr<I420Picture> owned(returned);
        if (auto idle = home.lock()) {
            std::lock_guard lock(idle->mutex);
            // Past the limit, `owned` goes out of scope and the picture is freed.
            if (idle->pictures.size() < idle->limit) {
                idle->pictures.push_back(std::move(owned));
            }
        }
    });
}

} // namespace tovi::media
