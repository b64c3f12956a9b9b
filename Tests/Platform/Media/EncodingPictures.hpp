#pragma once

#include "Platform/Media/I420Picture.hpp"

#include <cstdint>
#include <vector>

namespace tovi::testing {

// Frame `frame` of detailed content that moves: a noise texture that slides a few pixels per frame above a
// band of fresh noise, so that every frame costs the encoder about the same real bits. The same frame number
// always gives the same picture.
void paintMoving(media::I420Picture& picture, int frame);

// A BGRX picture of one colour.
std::vector<std::uint8_t> solidBgrx(int width, int height, std::uint8_t red, std::uint8_t green,
                                    std::uint8_t blue);

} // namespace tovi::testing
