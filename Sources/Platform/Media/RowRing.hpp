#pragma once

#include "Platform/Media/PixelBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovi::media {

// Memory laid out as a whole 32BGRA picture in which rows `period()` apart are the same memory: work that
// goes down a picture a few rows at a time addresses every row where it lies in the picture, while the rows
// it keeps stay within the cache. The rows alias through several mappings of one memory file; where such
// mappings cannot be made, every row gets memory of its own instead.
class RowRing final {
public:
    RowRing() = default;
    ~RowRing();
    RowRing(const RowRing&) = delete;
    RowRing& operator=(const RowRing&) = delete;

    // A picture of `width` × `height` whose rows `period()` apart share memory, `period()` being at least
    // `rows`. Kept while the sizes stay. Nothing when there is no memory.
    std::optional<PixelTarget> take(int width, int height, int rows);

    // Rows this far apart share memory; the picture's height when none do.
    int period() const { return period_; }

private:
    bool map(std::size_t periodBytes, std::size_t regionBytes);
    void release();

    std::uint8_t* region_ = nullptr;
    std::size_t regionBytes_ = 0;
    bool mapped_ = false; // a ring of mappings, else one allocated block
    int width_ = 0;
    int height_ = 0;
    int period_ = 0;
    std::ptrdiff_t rowBytes_ = 0;
};

} // namespace tovi::media
