#pragma once

#include <cstdint>

namespace tovi::screen {

// Draws a premultiplied ARGB cursor image (cursorWidth × cursorHeight pixels, rows one after the other) over
// BGRX pixels (width × height, `stride` bytes a row) with its top left corner at (`left`, `top`); what lies
// outside the pixels is left out. A pure function.
void drawCursor(std::uint8_t* pixels, int stride, int width, int height, const std::uint32_t* cursor,
                int cursorWidth, int cursorHeight, int left, int top);

} // namespace tovi::screen
