/*
 * Builds the decoding programs' reply lines. oneLine walks the message byte by byte and uses
 * breakAt to find each break, so the text between breaks is copied whole and empty pieces vanish.
 */
#include "ToviVideo/HelperLine.hpp"

#include <vector>

namespace tovi::video {

namespace {

// The length of the line break that starts at `at`, or 0. CR LF counts as one break.
std::size_t breakAt(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto next = [&](std::size_t offset) {
        // Bytes past the end read as 0, which matches no break byte, so a multi-byte break cut off
        // at the end is no break.
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
    };
    if (byte == '\r') {
        return next(1) == '\n' ? 2 : 1;
    }
    if (byte == '\n' || byte == '\v' || byte == '\f') {
        return 1;
    }
    // U+0085 in UTF-8; the test below covers U+2028 and U+2029.
    if (byte == 0xC2 && next(1) == 0x85) {
        return 2;
    }
    if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
        return 3;
    }
    return 0;
}

} // namespace

std::string HelperLine::picture(const PictureSlots::Written& written) {
    return "F " + std::to_string(written.slot) + " " + std::to_string(written.sequence) + " " +
           std::to_string(written.width) + " " + std::to_string(written.height);
}

std::string HelperLine::failed(std::string_view message) {
    return "E " + oneLine(message);
}

std::string HelperLine::oneLine(std::string_view message) {
    std::string line;
    line.reserve(message.size());
    std::size_t pieceStart = 0;
    const auto endPiece = [&](std::size_t end) {
        // An empty piece, such as the gap between two breaks, adds neither text nor a blank;
        // "a\n\nb" gives "a b".
        if (end > pieceStart) {
            if (!line.empty()) {
                line.push_back(' ');
            }
            line.append(message.substr(pieceStart, end - pieceStart));
        }
    };
    std::size_t at = 0;
    while (at < message.size()) {
        if (const std::size_t length = breakAt(message, at); length > 0) {
            endPiece(at);
            at += length;
            pieceStart = at;
        } else {
            ++at;
        }
    }
    endPiece(message.size());
    return line;
}

} // namespace tovi::video
