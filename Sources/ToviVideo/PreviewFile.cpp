/*
 * Turns a preview-on payload into a path and slot size and back. Parse works from the tail,
 * because the size part has a fixed length. The zero byte must sit just before it, and the bytes
 * ahead of the zero form the path.
 */
#include "ToviVideo/PreviewFile.hpp"

#include "ToviVideo/Utf8.hpp"

#include <algorithm>

namespace tovi::video {

namespace {

// The length of a HelperSize payload. Counting this many bytes back from the end finds the zero
// byte.
constexpr std::size_t sizeBytes = 8;

} // namespace

std::optional<PreviewFile> PreviewFile::parse(std::span<const std::uint8_t> payload) {
    // Ten bytes at least: one path byte, the zero and the eight size bytes.
    if (payload.size() < sizeBytes + 2) {
        return std::nullopt;
    }
    // For a 12-byte payload the zero is at index 3, and the path is bytes 0 to 2.
    const std::size_t zeroAt = payload.size() - sizeBytes - 1;
    if (payload[zeroAt] != 0) {
        return std::nullopt;
    }
    const auto size = HelperSize::parse(payload.subspan(zeroAt + 1));
    if (!size) {
        return std::nullopt;
    }
    const auto path = payload.first(zeroAt);
    // The path may not hold a zero of its own. It must also be well-formed UTF-8 and not empty.
    if (std::find(path.begin(), path.end(), 0) != path.end() || !isValidUtf8(path) || path.empty()) {
        return std::nullopt;
    }
    return PreviewFile{std::string(path.begin(), path.end()), *size};
}

Bytes PreviewFile::payload() const {
    Bytes bytes(path.begin(), path.end());
    bytes.push_back(0);
    const Bytes sizePayload = size.payload();
    bytes.insert(bytes.end(), sizePayload.begin(), sizePayload.end());
    return bytes;
}

} // namespace tovi::video
