/*
 * Writes the saved index as JSON text straight into a buffer and hands that buffer to the write
 * callback in pieces. Each call appends its part of the file in order. Listing entries are first
 * collected by pointer and sorted by name before writing, and identifier pairs are sorted twice,
 * once for each member they fill. text() escapes strings and validates UTF-8 only once a byte
 * above 0x7F appears. flushIfFull hands the buffer over after an entry or pair, once it reaches
 * 256 KiB, and end hands over the rest.
 */
#include "ToviCore/Files/Domain/SavedIndexWriter.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tovi::files {

namespace {

// The buffer is handed over once it reaches this size; the constructor reserves 4096 bytes more as
// room for the entry or pair that crosses it.
constexpr std::size_t pieceSize = 256 * 1024;

// string_view comparison goes through char_traits<char>, which compares as unsigned char, so bytes
// above 0x7F sort after ASCII, as byte order needs.
bool byteLess(std::string_view a, std::string_view b) {
    return a < b;
}

// The first eight bytes of a text as a number that orders as the bytes do (missing bytes count as zero), so
// that sorting compares whole texts only where they begin alike.
std::uint64_t prefixOf(std::string_view text) {
    std::uint64_t prefix = 0;
    for (std::size_t at = 0; at < 8; ++at) {
        // For example "ab" gives 0x6162000000000000; "ab" and "ab\0" give the same number, so
        // equal prefixes still need a full comparison.
        prefix = (prefix << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
    }
    return prefix;
}

// Sorts the pairs by their first or second text, in byte order.
void sortPairs(
    std::vector<std::pair<const fileprovider::SharedText*, const fileprovider::SharedText*>>& pairs,
    bool byFirst) {
    const auto key = [byFirst](const auto& pair) -> std::string_view {
        return byFirst ? *pair.first : *pair.second;
    };
    // Input that is already in order costs one pass and no copy.
    if (std::ranges::is_sorted(pairs,
                               [&](const auto& a, const auto& b) { return byteLess(key(a), key(b)); })) {
        return;
    }
    // Sorting (prefix, index) pairs compares plain numbers first and reaches the texts only on a
    // tie; indices are kept as 32 bits.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(pairs.size());
    for (std::size_t at = 0; at < pairs.size(); ++at) {
        order[at] = {prefixOf(key(pairs[at])), static_cast<std::uint32_t>(at)};
    }
    std::ranges::sort(order, [&](const auto& a, const auto& b) {
        // The order equals byteLess order. The sort is not stable, so pairs with equal keys may
        // end up in any order.
        return a.first != b.first ? a.first < b.first : byteLess(key(pairs[a.second]), key(pairs[b.second]));
    });
    std::vector<std::pair<const fileprovider::SharedText*, const fileprovider::SharedText*>> sorted;
    sorted.reserve(pairs.size());
    for (const auto& [prefix, at] : order) {
        sorted.push_back(pairs[at]);
    }
    // The caller's vector is reordered in place, since it is taken by non-const reference.
    pairs = std::move(sorted);
}

} // namespace

SavedIndexWriter::SavedIndexWriter(std::function<void(std::string_view piece)> write)
    : write_(std::move(write)) {
    buffer_.reserve(pieceSize + 4096);
}

// Called only after an entry or an identifier pair, so a piece can exceed pieceSize by one item;
// listing headers and places never flush on their own.
void SavedIndexWriter::flushIfFull() {
    if (buffer_.size() >= pieceSize) {
        write_(buffer_);
        buffer_.clear();
    }
}

void SavedIndexWriter::text(std::string_view text) {
    buffer_ += '"';
    bool checked = false; // as UTF-8, once a byte beyond ASCII comes
    // Bytes that stand for themselves are copied a run at a time.
    std::size_t run = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Eight bytes at a time while none of them is a control character, a quote or a backslash (bytes
        // beyond ASCII may stop it early, harmlessly).
        while (at + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, 8);
            constexpr std::uint64_t ones = 0x0101010101010101;
            constexpr std::uint64_t highs = 0x8080808080808080;
            // True when some byte of x is below n (n up to 0x80). A byte of 0x80 or more can also
            // make it true, which only ends the word loop early.
            const auto below = [&](std::uint64_t x, std::uint64_t n) {
                return ((x - ones * n) & ~x & highs) != 0;
            };
            // XOR with a repeated quote or backslash turns exactly those bytes into zero, which
            // below(…, 1) finds.
            if (below(word, 0x20) || below(word ^ (ones * '"'), 1) || below(word ^ (ones * '\\'), 1)) {
                break;
            }
            at += 8;
        }
        if (at >= text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        // The whole text is validated once, at its first byte above 0x7F; pure-ASCII texts are
        // never validated.
        if (c >= 0x80 && !checked) {
            if (!text::isValidUTF8(text)) {
                throw std::invalid_argument("A name or a path is not UTF-8.");
            }
            checked = true;
        }
        // An ordinary byte stays in the pending run and is copied later with its neighbours.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        // The pending run goes out before the escape, so output keeps the input order.
        buffer_.append(text.substr(run, at - run));
        switch (c) {
        case '\b':
            buffer_ += "\\b";
            break;
        case '\t':
            buffer_ += "\\t";
            break;
        case '\n':
            buffer_ += "\\n";
            break;
        case '\f':
            buffer_ += "\\f";
            break;
        case '\r':
            buffer_ += "\\r";
            break;
        case '"':
            buffer_ += "\\\"";
            break;
        case '\\':
            buffer_ += "\\\\";
            break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            buffer_ += "\\u00";
            buffer_ += hex[c >> 4];
            buffer_ += hex[c & 0xF];
        }
        }
        // The next run starts just after the escaped byte.
        run = ++at;
    }
    buffer_.append(text.substr(run));
    buffer_ += '"';
}

void SavedIndexWriter::number(double value) {
    // NaN and infinities have no JSON form; the library writes them as null too.
    if (!std::isfinite(value)) {
        buffer_ += "null";
        return;
    }
    std::array<char, 64> digits;
    // The library's own shortest round-trip conversion, so the digits match what it writes for the
    // same double.
    char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    buffer_.append(digits.data(), end);
}

void SavedIndexWriter::integer(std::int64_t value) {
    std::array<char, 24> digits;
    // 24 characters hold any int64, including the 20 of its minimum with the sign.
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    buffer_.append(digits.data(), written.ptr);
}

void SavedIndexWriter::begin() {
    buffer_ += '{';
}

void SavedIndexWriter::beginFolders() {
    buffer_ += "\"folders\":{";
}

// Entries left over from a listing that was never ended are dropped here.
void SavedIndexWriter::beginListing(std::string_view folder) {
    if (!firstListing_) {
        buffer_ += ',';
    }
    firstListing_ = false;
    text(folder);
    buffer_ += ":{";
    listing_.clear();
}

void SavedIndexWriter::entry(const Text& name, bool isFolder, std::int64_t size, double modified) {
    // Only the name's address is kept, so the name must outlive endListing.
    listing_.push_back(Entry{&name, isFolder, size, modified});
}

void SavedIndexWriter::endListing() {
    const auto less = [](const Entry& a, const Entry& b) { return byteLess(*a.name, *b.name); };
    if (!std::ranges::is_sorted(listing_, less)) {
        std::ranges::sort(listing_, less);
    }
    bool first = true;
    for (const Entry& entry : listing_) {
        if (!first) {
            buffer_ += ',';
        }
        first = false;
        text(*entry.name);
        // Members go out in byte order of their names (isFolder, modified, name, size), as the
        // library orders object members.
        buffer_ += ":{\"isFolder\":";
        buffer_ += entry.isFolder ? "true" : "false";
        buffer_ += ",\"modified\":";
        number(entry.modified);
        buffer_ += ",\"name\":";
        text(*entry.name);
        buffer_ += ",\"size\":";
        integer(entry.size);
        buffer_ += '}';
        flushIfFull();
    }
    buffer_ += '}';
    listing_.clear();
}

void SavedIndexWriter::endFolders() {
    buffer_ += '}';
}

// Must follow endFolders even with no pairs: it also opens the "places" array that place() fills
// and end() closes.
void SavedIndexWriter::identifiers(std::vector<std::pair<const Text*, const Text*>>& pairs) {
    const auto write = [&](const char* member, bool byPath) {
        buffer_ += member;
        bool first = true;
        for (const auto& [path, id] : pairs) {
            if (!first) {
                buffer_ += ',';
            }
            first = false;
            text(byPath ? *path : *id);
            buffer_ += ':';
            text(byPath ? *id : *path);
            flushIfFull();
        }
        buffer_ += '}';
    };
    // First by path for "ids", then by identifier for "paths"; the caller's vector is left sorted
    // by identifier.
    sortPairs(pairs, true);
    write(",\"ids\":{", true);
    sortPairs(pairs, false);
    write(",\"paths\":{", false);
    buffer_ += ",\"places\":[";
}

// Places are never flushed on their own and stay in the buffer until end().
void SavedIndexWriter::place(std::string_view group, std::string_view icon, std::string_view id,
                             std::string_view path, std::string_view title) {
    if (!firstPlace_) {
        buffer_ += ',';
    }
    firstPlace_ = false;
    buffer_ += "{\"group\":";
    text(group);
    buffer_ += ",\"icon\":";
    text(icon);
    buffer_ += ",\"id\":";
    text(id);
    buffer_ += ",\"path\":";
    text(path);
    buffer_ += ",\"title\":";
    text(title);
    buffer_ += '}';
}

void SavedIndexWriter::end() {
    buffer_ += "]}";
    // Closes the places array and the root object, then hands over whatever is left, however
    // small.
    write_(buffer_);
    buffer_.clear();
}

} // namespace tovi::files
