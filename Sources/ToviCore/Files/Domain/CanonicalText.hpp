#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Phone names and paths compare as Unicode text: a precomposed and a decomposed accent are the same name.
// Everything here works on UTF-8; text that is not valid UTF-8 compares by its bytes.
namespace tovi::files::text {

// The NFC form of the text; the text itself when it is ASCII or not valid UTF-8.
std::string canonical(std::string_view text);

// Canonical equivalence.
bool equivalent(std::string_view a, std::string_view b);

// Orders by the Unicode scalar values of the NFC forms, which is byte order for ASCII.
int compare(std::string_view a, std::string_view b);

// Canonical equivalence after full Unicode case folding, for names that the phone's storage treats without
// regard to letter case.
bool equivalentIgnoringCase(std::string_view a, std::string_view b);

// An ordering and a hash that agree with canonical equivalence, for maps keyed by names and paths. The keys
// keep the text they were stored with.
struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};
struct Hash {
    std::size_t operator()(std::string_view text) const;
};

// When `path` equals `prefix` or lies below it ("/"-separated, each component compared canonically): the
// offset in `path` where the part after `prefix` begins (at its "/", or the end for an equal path).
std::optional<std::size_t> restAfter(std::string_view path, std::string_view prefix);

// `path` equals `prefix` or begins with `prefix` followed by "/".
inline bool isAtOrBelow(std::string_view path, std::string_view prefix) {
    return restAfter(path, prefix).has_value();
}

bool isValidUTF8(std::string_view text);

// Tab and the Unicode space separators (general category Zs) removed from both ends.
std::string_view trimmingHorizontalSpace(std::string_view text);

// The text without its first `count` characters (grapheme clusters); empty when it has no more.
std::string_view droppingCharacters(std::string_view text, std::size_t count);

} // namespace tovi::files::text
