/*
 * Decodes UTF-8 one sequence at a time with utf8Sequence, and builds the checks, trimming and note
 * text on top of it. A length of 0 marks a byte that starts no well-formed sequence. isUtf8 and
 * isText stop there, trimmed stops trimming there, and readable replaces that one byte and moves
 * on. trimmed works from both ends, using decodeLast for the tail. quotedInput only shortens the
 * line before handing it to readable.
 */
#include "Platform/Process/Utf8Text.hpp"

#include <algorithm>
#include <cstdint>
#include <strings.h>

namespace tovi::process {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";    // U+2026

bool isSpaceSeparator(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isLineEnd(char32_t c) {
    // The range LF through CR covers LF, VT, FF and CR (0x0A to 0x0D).
    return (c >= U'\n' && c <= U'\r') || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// The character that ends at the end of `text`, as utf8Sequence gives it.
std::size_t decodeLast(std::string_view text, char32_t& character) {
    // Tries the shortest tail first and accepts one only when the whole tail is a single sequence.
    // For "é" (C3 A9), the 1-byte tail A9 gives 0 and the 2-byte tail gives 2. A cut sequence or a
    // stray continuation byte gives 0.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (utf8Sequence(tail, character) == length) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::size_t utf8Sequence(std::string_view text, char32_t& character) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte's high bits choose the length, and its low bits start the value. For example,
    // 0xE2 matches 1110xxxx, so the sequence is 3 bytes long and the value starts at 0x2.
    if (lead < 0x80) {
        character = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms. C0 80 decodes to 0, which is below 0x80, so it gives 0
    // rather than NUL.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    character = value;
    return length;
}

bool isUtf8(std::string_view bytes) {
    char32_t character;
    for (std::size_t length; !bytes.empty(); bytes.remove_prefix(length)) {
        if ((length = utf8Sequence(bytes, character)) == 0) {
            return false;
        }
    }
    return true;
}

bool isText(std::string_view bytes) {
    char32_t character;
    for (std::size_t length; !bytes.empty(); bytes.remove_prefix(length)) {
        if ((length = utf8Sequence(bytes, character)) == 0 || character == U'\0' || isLineEnd(character)) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view line) {
    char32_t character;
    // The loop stops at the first non-separator or at an invalid byte (length 0), which stays in
    // the line.
    for (std::size_t length; (length = utf8Sequence(line, character)) && isSpaceSeparator(character);) {
        line.remove_prefix(length);
    }
    for (std::size_t length; (length = decodeLast(line, character)) && isSpaceSeparator(character);) {
        line.remove_suffix(length);
    }
    return line;
}

std::string readable(std::string_view bytes, std::size_t limit) {
    std::string text;
    text.reserve(std::min(bytes.size(), limit) + ellipsis.size());
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        char32_t character = 0;
        const std::size_t length = utf8Sequence(bytes.substr(taken), character);
        // A bad byte still advances by one, so the walk always moves on and shows exactly one
        // U+FFFD for it.
        const std::size_t step = length == 0 ? 1 : length;
        // The limit counts input bytes, not output bytes, and a character is never split. With
        // limit 2 and "aé", "a" takes 1 byte, é would need 1 + 2 > 2, so the result is "a…".
        if (taken + step > limit) {
            return text.append(ellipsis);
        }
        if (length == 0 || character == U'\0' || character == U'\r' || character == U'\n') {
            text.append(replacement);
        } else {
            text.append(bytes.substr(taken, length));
        }
        taken += step;
    }
    return text;
}

std::string quotedInput(std::string_view line, std::size_t limit) {
    const auto holdsJoin = [](std::string_view word) {
        for (std::size_t at = 0; at + 4 <= word.size(); ++at) {
            if (::strncasecmp(word.data() + at, "join", 4) == 0) {
                return true;
            }
        }
        return false;
    };
    // A word ends at the next blank or tab, or at the line's end. Runs of separators make empty
    // words, which hold no "join".
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        if (holdsJoin(line.substr(start, end - start))) {
            // The "join" word itself is kept, and everything after it is dropped.
            line = line.substr(0, end);
            break;
        }
        start = end + 1;
    }
    return readable(line, limit);
}

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

} // namespace tovi::process
