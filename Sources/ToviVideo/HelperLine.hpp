#pragma once

#include "ToviVideo/PictureSlots.hpp"

#include <string>
#include <string_view>

namespace tovi::video {

// The reply lines on standard output of the decoding programs (without their line feed).
struct HelperLine {
    static constexpr std::string_view ready = "READY";
    static constexpr std::string_view decoded = "D";
    static constexpr std::string_view keyFrame = "K";

    // "F", slot, sequence, width and height in decimal, single blanks between.
    static std::string picture(const PictureSlots::Written& written);

    // "E " and the message on one line.
    static std::string failed(std::string_view message);

    // The message's pieces between line breaks (LF, VT, FF, CR, CR LF, U+0085, U+2028, U+2029), empty ones
    // dropped, joined by single blanks: one line however the message was written.
    static std::string oneLine(std::string_view message);
};

} // namespace tovi::video
