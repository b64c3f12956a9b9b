#pragma once

// The time stamp that the camera benchmark's feeders put into each frame and its app reader reads back: the
// CLOCK_MONOTONIC nanoseconds at which the frame was handed over, one byte in the blue byte of each of the
// first eight 32BGRA pixels, least significant first. Nothing of a camera's work changes those bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tovi::bench {

inline std::uint64_t monotonicNanos() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::uint64_t(time.tv_sec) * 1'000'000'000 + std::uint64_t(time.tv_nsec);
}

// Every pixel one colour (the probe's), so that the frames are no blank memory.
inline void paint(std::byte* pixels, std::size_t bytes) {
    const std::uint8_t pixel[4] = {0x8C, 0x61, 0x33, 0xFF};
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        std::memcpy(pixels + i, pixel, 4);
    }
}

inline void stamp(std::byte* pixels, std::uint64_t time) {
    for (int i = 0; i < 8; ++i) {
        pixels[i * 4] = std::byte(time >> (8 * i));
    }
}

inline std::uint64_t stampOf(const std::byte* pixels) {
    std::uint64_t time = 0;
    for (int i = 0; i < 8; ++i) {
        time |= std::uint64_t(std::to_integer<std::uint8_t>(pixels[std::size_t(i) * 4])) << (8 * i);
    }
    return time;
}

} // namespace tovi::bench
