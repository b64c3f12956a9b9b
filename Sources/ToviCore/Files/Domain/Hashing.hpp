#pragma once

#include <cstddef>

namespace tovi::files {

// Folds one more hash into a running one.
inline void mixHash(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

} // namespace tovi::files
