#pragma once

#include <cstdint>
#include <span>

namespace tovi::video {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> bytes);

} // namespace tovi::video
