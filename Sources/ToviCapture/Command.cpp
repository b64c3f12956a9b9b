/*
 * Turns raw standard-input bytes into commands. feed keeps the unfinished tail of the input and
 * cuts the rest at line feeds. Each complete line is decoded from UTF-8, trimmed of Unicode white
 * space, flattened to ASCII and split on spaces before parse matches it. A line that is not
 * exactly one known command, with a number in range where one is needed, is dropped silently.
 */
#include "ToviCapture/Command.hpp"

#include "Platform/Process/Decimal.hpp"

#include <algorithm>
#include <string>

namespace tovi::capture {

namespace {

constexpr char32_t replacement = 0xFFFD;

// UTF-8 to code points; every invalid sequence becomes U+FFFD.
std::u32string decode(std::span<const std::uint8_t> bytes) {
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, and each gives one U+FFFD.
    // A sequence that is cut short, overlong, above U+10FFFF or a surrogate gives one U+FFFD for
    // the bytes read so far. For example, E0 80 80 builds 0, which is below 0x800, and skips all
    // three bytes, while E2 41 skips only E2, so the 'A' is still read.
    std::u32string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t lead = bytes[at];
        int length = 0;
        char32_t point = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            text.push_back(lead);
            ++at;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            text.push_back(replacement);
            ++at;
            continue;
        }
        // Each continuation byte (10xxxxxx) adds six bits; the loop stops early at the end of
        // input or at a byte that is not one.
        int taken = 1;
        while (taken < length && at + static_cast<std::size_t>(taken) < bytes.size() &&
               (bytes[at + static_cast<std::size_t>(taken)] & 0xC0) == 0x80) {
            point = point << 6 | (bytes[at + static_cast<std::size_t>(taken)] & 0x3F);
            ++taken;
        }
        if (taken < length || point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            text.push_back(replacement);
            at += static_cast<std::size_t>(taken);
        } else {
            text.push_back(point);
            at += static_cast<std::size_t>(length);
        }
    }
    return text;
}

// White space and line ends, as Unicode has them (category Zs, tab, and the line and paragraph ends).
bool isSpace(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The trimmed line as bytes for matching: commands and numbers are ASCII, so every other character becomes a
// byte that matches nothing.
std::string trimmedLine(std::span<const std::uint8_t> bytes) {
    const std::u32string text = decode(bytes);
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first])) {
        ++first;
    }
    while (last > first && isSpace(text[last - 1])) {
        --last;
    }
    std::string line;
    for (std::size_t at = first; at < last; ++at) {
        // Non-ASCII characters become byte 0x80, which equals no command letter or digit. Carriage
        // return is among the trimmed spaces, so CRLF lines match too.
        line.push_back(text[at] < 0x80 ? static_cast<char>(text[at]) : '\x80');
    }
    return line;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        // Lines split on the space character only. Runs of spaces make no empty words, but a tab
        // inside a line stays part of a word, so "fps\t30" matches nothing. At the last word find
        // gives npos, and clamping it to the size ends the loop.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            result.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return result;
}

std::optional<std::int64_t> within(std::string_view text, std::int64_t low, std::int64_t high) {
    const auto value = process::parseDecimal<std::int64_t>(text);
    // Both bounds are inclusive, and text that parseDecimal refuses gives nothing as well.
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<Command> Command::parse(std::string_view line) {
    // Word counts must match exactly, so "keyframe now" or "fps 30 60" is no command, and a number
    // out of range makes the whole line none.
    const auto w = words(line);
    if (w.size() == 1 && w[0] == "keyframe") {
        return keyframe();
    }
    if (w.size() == 1 && w[0] == "clock") {
        return clock();
    }
    if (w.size() == 2 && w[0] == "bitrate") {
        if (const auto n = within(w[1], 1, 1'000'000'000)) {
            return bitrate(*n);
        }
    }
    if (w.size() == 2 && w[0] == "fps") {
        if (const auto n = within(w[1], 1, 240)) {
            return fps(*n);
        }
    }
    return std::nullopt;
}

std::vector<Command> CommandLines::feed(std::span<const std::uint8_t> bytes) {
    // The unfinished line from earlier reads stays at the front, so a command split across reads,
    // like "bitr" followed by "ate 500\n", comes out whole.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Command> commands;
    auto start = pending_.begin();
    for (auto newline = std::find(start, pending_.end(), '\n'); newline != pending_.end();
         newline = std::find(start, pending_.end(), '\n')) {
        if (const auto command =
                Command::parse(trimmedLine(std::span(&*start, static_cast<std::size_t>(newline - start))))) {
            commands.push_back(*command);
        }
        start = newline + 1;
    }
    // Only the completed lines are erased; whatever follows the last line feed waits for the next
    // feed.
    pending_.erase(pending_.begin(), start);
    // Between calls at most pendingLimit bytes are held; a longer partial line is discarded.
    if (pending_.size() > pendingLimit) {
        pending_.clear();
    }
    return commands;
}

} // namespace tovi::capture
