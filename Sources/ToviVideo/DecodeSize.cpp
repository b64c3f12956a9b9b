#include "ToviVideo/DecodeSize.hpp"

#include <algorithm>

namespace tovi::video {

namespace {

int evenSide(double scaled) {
    // The small addition keeps a side that is a whole number after scaling from being truncated to one less.
    const auto side = static_cast<std::int64_t>(scaled + 0.000001);
    return side <= 2 ? 2 : static_cast<int>(side & ~std::int64_t{1});
}

} // namespace

HelperSize DecodeSize::output(int width, int height, int maxWidth, int maxHeight) {
    const double scale =
        std::min({static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height, 1.0});
    return {evenSide(scale * width), evenSide(scale * height)};
}

} // namespace tovi::video
