/*
 * Checks names from programs before they reach the extension, and compares names up to canonical
 * equivalence. A lookup name is checked for its length in bytes, then for well-formed UTF-8. A new
 * name must also not be blank. The comparison decomposes both names to NFD with ICU.
 */
#include "ToviFiles/Mount/Names.hpp"

#include <algorithm>
#include <cerrno>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tovi::fileprovider {

namespace {

// Counted in bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
constexpr std::size_t nameMax = 255;

// Tab and the Unicode space separators: what a name may not consist of alone.
bool isBlank(std::string_view name) {
    // An empty name never enters the loop, so it counts as blank and refusalOfNewName answers
    // EINVAL for it.
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(name.size());
    while (offset < length) {
        UChar32 c;
        U8_NEXT(name.data(), offset, length, c);
        if (c != '\t' && u_charType(c) != U_SPACE_SEPARATOR) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    // ASCII, as most names are, needs no decoding.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return true;
    }
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 c;
        U8_NEXT(text.data(), offset, length, c);
        // U8_NEXT sets a negative code point for an ill-formed or truncated sequence.
        if (c < 0) {
            return false;
        }
    }
    return true;
}

int refusalOfLookupName(std::string_view name) {
    if (name.size() > nameMax) {
        return ENAMETOOLONG;
    }
    if (!isValidUtf8(name)) {
        return EILSEQ;
    }
    return 0;
}

int refusalOfNewName(std::string_view name) {
    // Length is checked before encoding, so a 300-byte name that is also ill-formed gets
    // ENAMETOOLONG.
    if (int refusal = refusalOfLookupName(name)) {
        return refusal;
    }
    if (isBlank(name)) {
        return EINVAL;
    }
    return 0;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return false;
    }
    // Both calls share `status`, so a failure in either makes the names unequal. U+00E9 and e
    // followed by U+0301 both decompose to the latter and compare equal.
    const icu::UnicodeString left = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

} // namespace tovi::fileprovider
