/*
 * Compares and normalizes UTF-8 text for matching names and paths. Equality and order are taken on
 * the NFC form, with a fast path that settles the answer from the raw bytes when the first
 * difference lies between plain ASCII characters. Invalid UTF-8 is never normalized and is
 * compared byte for byte. Case-insensitive equality folds case between two NFC passes, and the
 * prefix helper matches paths component by component. Trimming and character dropping step through
 * code points and grapheme clusters and return views into the input.
 */
#include "ToviCore/Files/Domain/CanonicalText.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tovi::files::text {

namespace {

// Pure ASCII is already in NFC, so callers use this to skip ICU.
bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

const icu::Normalizer2& nfc() {
    // The shared NFC normalizer is looked up once per process, under thread-safe static
    // initialization.
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        return icu::Normalizer2::getNFCInstance(status);
    }();
    return *instance;
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

// NFC, then full case folding, then NFC again (folding can undo a composition).
icu::UnicodeString folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString unicode = nfc().normalize(icu::UnicodeString::fromUTF8(piece(text)), status);
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return nfc().normalize(unicode, status);
}

bool isHorizontalSpace(UChar32 c) {
    // Counts tab and every Unicode space separator, such as U+00A0; the negative values U8_NEXT
    // and U8_PREV give for malformed bytes never count.
    return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

// Where two byte strings first differ, or the length of the shorter one; eight bytes at a time, since long
// shared folder prefixes are the rule in paths.
std::size_t firstDifference(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t at = 0;
    // Compares whole 8-byte words while they match; memcpy avoids unaligned reads.
    for (; at + 8 <= common; at += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a.data() + at, 8);
        std::memcpy(&y, b.data() + at, 8);
        if (x != y) {
            break;
        }
    }
    // Finishes byte by byte inside the first unequal word or the tail of fewer than eight bytes:
    // for "photos/img1" against "photos/img2", the first word matches, bytes 8 and 9 match, and 10
    // is returned.
    while (at < common && a[at] == b[at]) {
        ++at;
    }
    return at;
}

// The canonical order of two texts from their bytes alone, when the first difference decides it: an ASCII
// character followed by another one (or by the end) neither composes with its neighbours nor reorders around
// them, so the normalized texts differ in the same place. Absent when the texts must be normalized first.
std::optional<int> byteOrder(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    const std::size_t at = firstDifference(a, b);
    // Byte-identical texts are equal whatever they hold.
    if (at == common && a.size() == b.size()) {
        return 0;
    }
    const auto settled = [at](std::string_view text) {
        // On each side, the byte at the difference and the one after it must be ASCII or absent; a
        // following combining mark could compose with the differing character and change the
        // normalized order.
        for (std::size_t i = at; i < std::min(at + 2, text.size()); ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) {
                return false;
            }
        }
        return true;
    };
    if (!settled(a) || !settled(b)) {
        return std::nullopt;
    }
    // One text is a prefix of the other, so the shorter sorts first: "abc" before "abcd".
    if (at == common) {
        return a.size() < b.size() ? -1 : 1;
    }
    // Otherwise unsigned byte order decides, which for ASCII is the code point order of the NFC
    // forms.
    return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
}

} // namespace

// A strict check that rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and values above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t value = 0;
        char32_t smallest = 0;
        // A lead of 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four; any other byte in
        // a lead position, such as a continuation byte or F8 and above, fails.
        if ((lead >> 5) == 0x6) {
            length = 2, value = lead & 0x1F, smallest = 0x80;
        } else if ((lead >> 4) == 0xE) {
            length = 3, value = lead & 0x0F, smallest = 0x800;
        } else if ((lead >> 3) == 0x1E) {
            length = 4, value = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // For example, C0 80 decodes to 0, below the two-byte minimum of 0x80, so the overlong
        // form is rejected; ED A0 80 decodes to D800, a surrogate.
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string canonical(std::string_view text) {
    // ASCII is already in NFC and invalid UTF-8 can't be normalized, so both come back unchanged.
    if (isASCII(text) || !isValidUTF8(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    // The quick check avoids building a copy for text already in NFC.
    if (nfc().isNormalizedUTF8(piece(text), status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    std::string result;
    // The sink appends into result, with the input's length as a capacity hint.
    icu::StringByteSink<std::string> sink(&result, static_cast<std::int32_t>(text.size()));
    status = U_ZERO_ERROR;
    nfc().normalizeUTF8(0, piece(text), sink, nullptr, status);
    // On a normalization failure the input is returned as it is.
    return U_SUCCESS(status) ? result : std::string(text);
}

bool equivalent(std::string_view a, std::string_view b) {
    // Uses the byte-level answer when the first difference settles it, and normalizes both sides
    // only otherwise.
    if (const auto order = byteOrder(a, b)) {
        return *order == 0;
    }
    return canonical(a) == canonical(b);
}

int compare(std::string_view a, std::string_view b) {
    if (const auto order = byteOrder(a, b)) {
        return *order;
    }
    // Orders the NFC forms by their bytes, which for UTF-8 is code point order.
    return canonical(a).compare(canonical(b));
}

bool equivalentIgnoringCase(std::string_view a, std::string_view b) {
    // ASCII-only pairs are compared with a plain A-Z to a-z mapping, and texts of different
    // lengths can't match.
    if (isASCII(a) && isASCII(b)) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            };
            if (lower(a[i]) != lower(b[i])) {
                return false;
            }
        }
        return true;
    }
    if (!isValidUTF8(a) || !isValidUTF8(b)) {
        // Invalid UTF-8 must match byte for byte.
        return a == b;
    }
    // Full folding makes "ß" match "SS", since both fold to "ss".
    return folded(a) == folded(b);
}

std::size_t Hash::operator()(std::string_view text) const {
    // ASCII hashes its bytes and other text its NFC form; ASCII is its own NFC form, so equivalent
    // texts always hash alike.
    if (isASCII(text)) {
        return std::hash<std::string_view>{}(text);
    }
    return std::hash<std::string>{}(canonical(text));
}

std::optional<std::size_t> restAfter(std::string_view path, std::string_view prefix) {
    // For ASCII the prefix must match byte for byte and end at a slash or at the end:
    // "/sdcard/DCIM" with prefix "/sdcard" gives 7, while "/sdcardX" gives nothing.
    if (isASCII(path) && isASCII(prefix)) {
        if (!path.starts_with(prefix)) {
            return std::nullopt;
        }
        if (path.size() == prefix.size() || path[prefix.size()] == '/') {
            return prefix.size();
        }
        return std::nullopt;
    }
    // No canonical composition or decomposition crosses a "/", so the paths compare component by component.
    std::size_t p = 0;
    std::size_t q = 0;
    for (;;) {
        const std::size_t pathEnd = std::min(path.find('/', p), path.size());
        const std::size_t prefixEnd = std::min(prefix.find('/', q), prefix.size());
        // Each pair of components must be equivalent; once the prefix's components run out it has
        // matched, and the offset returned is the byte where the rest of path starts, at its slash
        // or its end.
        if (!equivalent(path.substr(p, pathEnd - p), prefix.substr(q, prefixEnd - q))) {
            return std::nullopt;
        }
        if (prefixEnd == prefix.size()) {
            return pathEnd;
        }
        // The path ran out before the prefix did, so it can't lie below it.
        if (pathEnd == path.size()) {
            return std::nullopt;
        }
        p = pathEnd + 1;
        q = prefixEnd + 1;
    }
}

std::string_view trimmingHorizontalSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        // A malformed byte yields a negative code point, which stops trimming there.
        U8_NEXT(bytes, next, length, c);
        if (!isHorizontalSpace(c)) {
            break;
        }
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        // Steps back by whole code points, never below start, so the leading and trailing trims
        // can't overlap.
        U8_PREV(bytes, start, previous, c);
        if (!isHorizontalSpace(c)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view droppingCharacters(std::string_view text, std::size_t count) {
    // Invalid UTF-8 drops count bytes instead of characters, clamped to its length.
    if (!isValidUTF8(text)) {
        return text.substr(std::min(count, text.size()));
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    const std::unique_ptr<UText, decltype(&utext_close)> owned(utext, &utext_close);
    // Character breaks are grapheme clusters, so a letter followed by a combining accent counts as
    // one character.
    const std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        return text.substr(std::min(count, text.size()));
    }
    characters->setText(utext, status);
    std::int32_t offset = characters->first();
    // A count of 0 keeps the whole text; dropping all characters reaches the end offset and gives
    // an empty view, and going past the end makes next() return DONE, which also gives an empty
    // view.
    for (std::size_t i = 0; i < count && offset != icu::BreakIterator::DONE; ++i) {
        offset = characters->next();
    }
    // Offsets into UTF-8 text are byte offsets.
    return offset == icu::BreakIterator::DONE ? std::string_view()
                                              : text.substr(static_cast<std::size_t>(offset));
}

} // namespace tovi::files::text
