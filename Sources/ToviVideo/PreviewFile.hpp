#pragma once

#include "ToviVideo/HelperSize.hpp"

#include <optional>
#include <span>
#include <string>

namespace tovi::video {

// The payload of a preview-on record: the path of a picture file (UTF-8, no zero byte), one zero byte, and
// the size of the file's slots as a HelperSize payload.
struct PreviewFile {
    std::string path;
    HelperSize size;

    // The preview in a payload, or absent when any part of it is malformed.
    static std::optional<PreviewFile> parse(std::span<const std::uint8_t> payload);

    Bytes payload() const;

    bool operator==(const PreviewFile&) const = default;
};

} // namespace tovi::video
