#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::nearby {

using Bytes = std::vector<std::uint8_t>;

// The pieces of ToviNearby's line protocol: how a line (trimmed by process::trimmed) is cut into words, and
// how bytes travel in words (strict base64, lower-case hex). Pure functions; every input is the main
// application's and is checked here before anything is made of it.

// Cuts at every blank (U+0020 only) and drops empty words: a run of blanks separates like one blank, and a
// tab stays inside the word it stands in.
std::vector<std::string_view> words(std::string_view line);

// Standard alphabet with "=" padding to a multiple of four; any other character, misplaced padding or
// non-zero bits after the last byte make it absent.
std::optional<Bytes> fromBase64(std::string_view text);
std::string base64(std::span<const std::uint8_t> bytes);

// Lower-case two-digit hexadecimal, no separators.
std::string hex(std::span<const std::uint8_t> bytes);
// Pairs of hex digits (either case); an odd length or any other character make it absent. The empty text
// gives empty bytes.
std::optional<Bytes> fromHex(std::string_view text);

} // namespace tovi::nearby
