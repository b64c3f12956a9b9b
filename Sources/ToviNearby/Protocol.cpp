/*
 * Implements the line protocol's codecs. words() splits a line on blanks, base64() and hex()
 * encode bytes, and fromBase64() and fromHex() decode strictly, returning nothing for any
 * character outside their alphabet or for a length that doesn't fit. The decoders check every
 * character before any byte is kept, so bad input never yields partial bytes.
 */
#include "ToviNearby/Protocol.hpp"

#include <array>

namespace tovi::nearby {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This is the inverse of alphabet; -1 marks any other character, '=' included.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    // The <= lets the last word be taken without a trailing blank. For "a  b": start 0 gives "a",
    // start 2 finds an empty word that is skipped, start 3 reaches the end and gives "b", then
    // start 5 ends the loop. An empty line gives no words.
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > start) {
            result.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return result;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    // Padding must bring the length to a multiple of four, so "QQ" without "==" is refused.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two '=' count as padding; a third from the end stays in the data and fails
    // base64Value.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    // Each character gives six bits to group, and every fourth one completes three bytes; an '='
    // before the padding fails here.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64Value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // The last group: two characters give one byte, three give two; the bits beyond must be zero so that
    // each text has one meaning.
    if (padding == 2) {
        // Two characters leave 12 bits, and the low 4 must be zero. For "QQ==", 'Q' is 16, so
        // group is 16<<6|16 = 0x410, its low nibble is 0, and the byte is 0x41. "QR==" is refused.
        if (group & 0xF) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (padding == 1) {
        // Three characters hold 18 bits: two bytes and 2 spare bits that must be zero.
        if (group & 0x3) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return bytes;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Four characters are reserved per started group of three bytes, so 4 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte is promoted to int before it is shifted, so the 24 bits fit without loss.
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    // Leftover bytes: one byte gives two characters and "==", two bytes give three characters and
    // "=".
    if (bytes.size() - i == 1) {
        const std::uint32_t group = bytes[i] << 16;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += '=';
    }
    return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::optional<Bytes> fromHex(std::string_view text) {
    // Each byte needs exactly two digits, so an odd length can't be decoded.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace tovi::nearby
