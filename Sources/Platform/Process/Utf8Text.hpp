#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::process {

// UTF-8 as the line programs meet it in their input and in their peers' answers, where any byte may come.
// Well-formed means no overlong forms, no surrogates and nothing past U+10FFFF. Pure functions.

// The length (1 to 4) of the well-formed sequence at the start of `text`, with the character it encodes in
// `character`; 0 when none starts there (or `text` is empty).
std::size_t utf8Sequence(std::string_view text, char32_t& character);

// Whether all of `bytes` is well-formed UTF-8.
bool isUtf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 without NUL and without a line end (LF, VT, FF, CR, NEL, U+2028,
// U+2029): text that a reply line may echo as it came, which no reader of lines splits in two.
bool isText(std::string_view bytes);

// `line` without the blanks, tabs and other Unicode space separators at its ends, as the line programs trim
// their input; line ends (CR, LF, NEL, U+2028, U+2029) and bytes that start no well-formed sequence stay.
std::string_view trimmed(std::string_view line);

// `bytes` made fit for a note: each byte that starts no well-formed sequence, each NUL and each line end
// (CR, LF) becomes U+FFFD, so the note stays one line of text. With a limit, at most that many bytes of
// `bytes` are shown, cut between characters, and "…" marks the cut.
std::string readable(std::string_view bytes, std::size_t limit = static_cast<std::size_t>(-1));

// An input line as a note quotes it: as readable() shows it, but no further than the end of its first word
// (words cut at blanks and tabs) that holds "join" in any letter case. A line meant as a Wi-Fi join carries
// the network's password in a later word, also when it comes mangled (tabs for blanks, a misspelt command,
// sent to the wrong program), and no note may show it.
std::string quotedInput(std::string_view line, std::size_t limit = static_cast<std::size_t>(-1));

// A picture's size as the programs write it in their lines: "1920 × 1080", with U+00D7 between.
std::string sizeText(std::int64_t width, std::int64_t height);

} // namespace tovi::process
