#pragma once

#include "Platform/Media/I420Picture.hpp"

#include <cstdint>

struct SwsContext;

namespace tovi::media {

// Stretches a 32-bit picture whose bytes are blue, green, red and one unused byte to the size of a
// I420Picture and converts it to 4:2:0 with the BT.709 matrix, video range. One scaler serves one thread; it
// keeps its conversion set up for as long as the sizes stay the same.
class PictureScaler final {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    void scale(const std::uint8_t* bgrx, int stride, int width, int height, I420Picture& into);

private:
    struct Sizes {
        int width = 0;
        int height = 0;
        int toWidth = 0;
        int toHeight = 0;
        bool operator==(const Sizes&) const = default;
    };

    SwsContext* context_ = nullptr;
    Sizes sizes_;
};

} // namespace tovi::media
