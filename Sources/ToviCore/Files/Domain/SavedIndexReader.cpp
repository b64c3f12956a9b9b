/*
 * Reads the saved index JSON in one streaming pass. Parser pulls 256 KiB pieces from the source,
 * checks the JSON grammar and UTF-8, and calls one Events method for each key, each value and each
 * container boundary. Events keeps a stack of the containers it is in and uses the innermost one
 * plus the last key to decide what each value means. Identifiers go to the identifier handler at
 * once, entries are gathered per listing and handed over when the listing closes, and each place
 * is gathered as a small JSON object. When Events refuses, it records its first reason and Parser
 * throws std::invalid_argument with it; read joins the two and answers the places last.
 */
#include "ToviCore/Files/Domain/SavedIndexReader.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tovi::files {

namespace {

using Json = nlohmann::json;
using Text = fileprovider::SharedText;

// Takes the reader's events into the index's texts and listings, following where each value stands.
class Events final {
public:
    explicit Events(const SavedIndexReader::Handlers& handlers) : handlers_(handlers) {}

    // Moves the list out of the reader. It is absent unless a "places" array was read and no later
    // "places": null reset it.
    std::optional<std::vector<DevicePlace>> places() { return std::move(places_); }
    const std::string& failure() const { return failure_; }

    // A null in "places" leaves the list absent, as if the member were missing. In a place it is
    // kept for fromJSON to judge, and in an unknown member it is passed over. Anywhere else it is
    // of the wrong type: "size": null fails with the size sentence.
    bool null() {
        switch (slot()) {
        case Slot::skip:
            return true;
        case Slot::places:
            places_.reset();
            return true;
        case Slot::placeMember:
            place_[key_] = nullptr;
            return true;
        default:
            return wrongType();
        }
    }

    // Only "isFolder" and place members take a boolean; "size": true fails as not a whole number.
    bool boolean(bool value) {
        switch (slot()) {
        case Slot::skip:
            return true;
        case Slot::isFolder:
            entry_.isFolder = value;
            return true;
        case Slot::placeMember:
            place_[key_] = value;
            return true;
        default:
            return wrongType();
        }
    }

    // From the Parser, only whole numbers with a leading minus arrive here; "modified" takes any
    // kind of number as a double.
    bool number_integer(std::int64_t value) {
        switch (slot()) {
        case Slot::size:
            entry_.size = value;
            return true;
        case Slot::modified:
            entry_.modified = static_cast<double>(value);
            return true;
        default:
            return otherNumber(Json(value));
        }
    }

    bool number_unsigned(std::uint64_t value) {
        switch (slot()) {
        case Slot::size:
            // 9223372036854775807 is taken as a size, while 9223372036854775808 no longer fits an
            // int64 and is refused.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail("a size is not a whole number.");
            }
            entry_.size = static_cast<std::int64_t>(value);
            return true;
        case Slot::modified:
            entry_.modified = static_cast<double>(value);
            return true;
        default:
            return otherNumber(Json(value));
        }
    }

    bool number_float(double value) {
        switch (slot()) {
        case Slot::size:
            // A number with a fraction or exponent arrives here, so "size": 1e3 is taken as 1000
            // and 2.5 is refused. Both bounds are exact doubles and 2^63 itself is excluded, so
            // the cast below is always in range.
            if (value != std::trunc(value) || value < -0x1p63 || value >= 0x1p63) {
                return fail("a size is not a whole number.");
            }
            entry_.size = static_cast<std::int64_t>(value);
            return true;
        case Slot::modified:
            entry_.modified = value;
            return true;
        default:
            return otherNumber(Json(value));
        }
    }

    // A text under "ids" is the identifier and the key it stands under is its path.
    bool string(std::string& value) {
        switch (slot()) {
        case Slot::skip:
        case Slot::pathText: // "paths" holds the pairs of "ids" the other way round: checked, not kept
            return true;
        case Slot::idText:
            handlers_.identifier(Text(key_), Text(value));
            return true;
        case Slot::name:
            entry_.name = Text(value);
            return true;
        case Slot::placeMember:
            place_[key_] = std::move(value);
            return true;
        default:
            return wrongType();
        }
    }

    bool start_object() {
        // The depth is counted before anything else, so even a container being passed over counts
        // against the nesting limit.
        if (!enter()) {
            return false;
        }
        // Inside a passed-over value only the nesting is tracked, so that its matching end can be
        // found.
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        switch (slot()) {
        case Slot::top:
            stack_.push_back(Context::top);
            return true;
        case Slot::paths:
            seenPaths_ = true;
            stack_.push_back(Context::paths);
            return true;
        case Slot::ids:
            seenIds_ = true;
            stack_.push_back(Context::ids);
            return true;
        case Slot::folders:
            seenFolders_ = true;
            stack_.push_back(Context::folders);
            return true;
        case Slot::listing:
            // The member name under "folders" is the folder's path.
            folder_ = key_;
            entries_.clear();
            stack_.push_back(Context::listing);
            return true;
        case Slot::entry:
            // Resets the entry so that no member of the previous entry is carried into this one.
            entry_ = Read{};
            stack_.push_back(Context::entry);
            return true;
        case Slot::place:
            place_ = Json::object();
            stack_.push_back(Context::place);
            return true;
        case Slot::placeMember:
        case Slot::skip:
            return passOver(Json::object());
        default:
            return wrongType();
        }
    }

    bool key(std::string& value) {
        if (skipping_ == 0) {
            // The reader's own buffer takes ours back, so that no key costs an allocation.
            std::swap(key_, value);
        }
        return true;
    }

    bool end_object() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // Parser only calls this for an object, and each object it opened outside a passed-over
        // value pushed exactly one context.
        const Context closed = stack_.back();
        stack_.pop_back();
        switch (closed) {
        case Context::top:
            // The missing members are reported in the order paths, ids, folders; a file with only
            // "paths" fails with "\"ids\" is missing.".
            if (!seenPaths_ || !seenIds_ || !seenFolders_) {
                return fail(std::string("\"") +
                            (!seenPaths_ ? "paths"
                             : !seenIds_ ? "ids"
                                         : "folders") +
                            "\" is missing.");
            }
            return true;
        case Context::listing:
            handlers_.listing(std::move(folder_), std::move(entries_));
            // A moved-from vector holds no promised state, so it is set empty again before the
            // next listing.
            entries_ = {};
            return true;
        case Context::entry:
            // All four members are required. A repeated member is allowed and its later value
            // replaces the earlier one, since each is an optional assignment.
            if (!entry_.name || !entry_.isFolder || !entry_.size || !entry_.modified) {
                return fail("an entry lacks a member.");
            }
            entries_.push_back(DeviceIndex::Entry{std::move(*entry_.name), *entry_.isFolder, *entry_.size,
                                                  Date{*entry_.modified}});
            return true;
        case Context::place:
            try {
                // places_ is engaged here: Context::place is only pushed inside Context::places,
                // whose array start emplaced the list.
                places_->push_back(DevicePlace::fromJSON(place_));
            } catch (const std::invalid_argument& error) {
                return fail(error.what());
            }
            return true;
        default:
            return true;
        }
    }

    bool start_array() {
        if (!enter()) {
            return false;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        switch (slot()) {
        case Slot::places:
            // A repeated "places" member starts a fresh list, so the last array in the file wins.
            places_.emplace();
            stack_.push_back(Context::places);
            return true;
        case Slot::placeMember:
        case Slot::skip:
            return passOver(Json::array());
        default:
            return wrongType();
        }
    }

    // Context::places is the only context pushed for an array, so closing one needs no check.
    bool end_array() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

private:
    // The containers the reader is in.
    enum class Context { top, paths, ids, folders, listing, entry, places, place };
    // What the next value is, by where it stands.
    enum class Slot {
        top,
        paths,
        ids,
        folders,
        places,
        pathText,
        idText,
        listing,
        entry,
        name,
        isFolder,
        size,
        modified,
        place,
        placeMember,
        skip
    };

    // An entry as far as it has been read.
    struct Read {
        std::optional<Text> name;
        std::optional<bool> isFolder;
        std::optional<std::int64_t> size;
        std::optional<double> modified;
    };

    // The choice depends on the innermost context and the last key. In an entry, "size" gives
    // Slot::size and an unknown key gives Slot::skip. Under "paths", "ids", "folders" and a
    // listing every key counts. In the places array the key is ignored, since elements have none.
    Slot slot() const {
        if (skipping_ > 0) {
            return Slot::skip;
        }
        if (stack_.empty()) {
            return Slot::top;
        }
        switch (stack_.back()) {
        case Context::top:
            return key_ == "paths"     ? Slot::paths
                   : key_ == "ids"     ? Slot::ids
                   : key_ == "folders" ? Slot::folders
                   : key_ == "places"  ? Slot::places
                                       : Slot::skip;
        case Context::paths:
            return Slot::pathText;
        case Context::ids:
            return Slot::idText;
        case Context::folders:
            return Slot::listing;
        case Context::listing:
            return Slot::entry;
        case Context::entry:
            return key_ == "name"       ? Slot::name
                   : key_ == "isFolder" ? Slot::isFolder
                   : key_ == "size"     ? Slot::size
                   : key_ == "modified" ? Slot::modified
                                        : Slot::skip;
        case Context::places:
            return Slot::place;
        case Context::place:
            return Slot::placeMember;
        }
        return Slot::skip;
    }

    // Passes over a container of no member the index knows; in a place, the member stands as an empty one of
    // its kind, which reading the place refuses where it wants a text.
    bool passOver(Json empty) {
        // The slot is read before skipping_ is set, because slot() answers skip from then on.
        if (slot() == Slot::placeMember) {
            place_[key_] = std::move(empty);
        }
        // One counts the container just opened; its matching end brings the count back to zero.
        skipping_ = 1;
        return true;
    }

    bool enter() {
        // With a limit of 64, the 65th container opened while others are still open is refused.
        // This bound also caps the Parser's recursion.
        if (++depth_ > SavedIndexReader::nestingLimit) {
            return fail("it nests deeper than 64.");
        }
        return true;
    }

    // Any number that is not a size or a modification date is stored in a place, passed over, or
    // refused by its slot.
    bool otherNumber(Json value) {
        switch (slot()) {
        case Slot::skip:
            return true;
        case Slot::placeMember:
            place_[key_] = std::move(value);
            return true;
        default:
            return wrongType();
        }
    }

    // The sentence is chosen by where the value stands. Slots without a sentence of their own,
    // such as "name", "isFolder" and "modified", share the last one.
    bool wrongType() {
        switch (slot()) {
        case Slot::top:
            return fail("it is not a JSON object.");
        case Slot::paths:
        case Slot::ids:
        case Slot::folders:
            return fail("\"" + key_ + "\" is not an object.");
        case Slot::places:
            return fail("\"places\" is not an array.");
        case Slot::pathText:
        case Slot::idText:
            return fail("\"paths\" or \"ids\" holds a value that is not text.");
        case Slot::listing:
            return fail("a cached listing is not an object.");
        case Slot::entry:
            return fail("an entry is not an object.");
        case Slot::size:
            return fail("a size is not a whole number.");
        case Slot::place:
            return fail("a place is not a JSON object.");
        default:
            return fail("an entry has a member of the wrong type.");
        }
    }

    // Only the first reason is kept. Every false answer of Events comes through here, so
    // Parser::check always has a sentence to throw.
    bool fail(std::string why) {
        if (failure_.empty()) {
            failure_ = std::move(why);
        }
        return false;
    }

    const SavedIndexReader::Handlers& handlers_;
    std::vector<Context> stack_;
    // Counts every container opened and not yet closed, passed over or not.
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0; // containers open inside a value passed over
    std::string key_;
    // These flags are set when the member is opened as an object, not when it closes.
    bool seenPaths_ = false;
    bool seenIds_ = false;
    bool seenFolders_ = false;
    std::string folder_;
    std::vector<DeviceIndex::Entry> entries_;
    Read entry_;
    std::optional<std::vector<DevicePlace>> places_;
    // The members of the place being read, handed to DevicePlace::fromJSON when it closes.
    Json place_;
    std::string failure_;
};

// JSON text read for Events as it comes: one pass over the bytes, which gathers only the text or number under
// way (each at most `longestToken` bytes), checks that texts are UTF-8 as JSON requires, and hands each value
// over where it ends. Nesting is bounded by Events, which refuses to open a container deeper than the limit,
// so that the descent below never goes deeper than that.
class Parser {
public:
    // The piece buffer is allocated once and refilled for the whole file.
    Parser(const DeviceIndex::JSONSource& source, Events& events)
        : source_(source), events_(events), piece_(pieceSize) {}

    // Only whitespace may follow the one top-level value; "{} {}" is refused.
    void run() {
        value();
        skipSpace();
        if (peek() >= 0) {
            refuse("it is not JSON.");
        }
    }

private:
    static constexpr std::size_t pieceSize = 256 * 1024;

    [[noreturn]] static void refuse(const std::string& why) {
        throw std::invalid_argument("The saved index can't be read: " + why);
    }

    // Answers what Events answered; stops the reading with its reason when it refused.
    void check(bool taken) const {
        // Throwing here unwinds the whole recursive descent at once.
        if (!taken) {
            refuse(events_.failure());
        }
    }

    // The next byte without taking it; -1 at the end of the file.
    int peek() {
        // After the end, each call asks the source again, and it must keep answering zero bytes.
        if (at_ == end_ && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(piece_[at_]);
    }
    int next() {
        const int byte = peek();
        at_ += byte >= 0 ? 1 : 0;
        return byte;
    }
    bool fill() {
        at_ = 0;
        // The minimum guards against a source that reports more bytes than the buffer holds.
        end_ = std::min(source_(piece_), piece_.size());
        total_ += end_;
        // Bytes are counted as each piece arrives, so an oversized file is refused before its
        // later pieces are looked at.
        if (total_ > SavedIndexReader::largestFile) {
            refuse("it is larger than 4 GiB.");
        }
        return end_ > 0;
    }

    void skipSpace() {
        // Only the four whitespace bytes JSON allows are skipped; a form feed between values is
        // refused.
        for (int byte = peek(); byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t'; byte = peek()) {
            ++at_;
        }
    }

    void expect(char byte) {
        skipSpace();
        if (next() != static_cast<unsigned char>(byte)) {
            refuse("it is not JSON.");
        }
    }

    void value() {
        skipSpace();
        // An empty or all-whitespace file reaches the default branch with -1 and is refused.
        switch (const int byte = peek()) {
        case '{':
        case '[':
            ++at_;
            container(byte == '{');
            return;
        case '"':
            ++at_;
            // text_ is reused for every text. Events may move out of it, which is harmless because
            // string() clears it first.
            string(text_);
            check(events_.string(text_));
            return;
        case 't':
            word("true");
            check(events_.boolean(true));
            return;
        case 'f':
            word("false");
            check(events_.boolean(false));
            return;
        case 'n':
            word("null");
            check(events_.null());
            return;
        default:
            if (byte == '-' || (byte >= '0' && byte <= '9')) {
                number();
                return;
            }
            refuse("it is not JSON.");
        }
    }

    // The members of an object, or the elements of an array, after its opening bracket.
    void container(bool object) {
        // The start is handed over before the contents are read, so a refusal for depth or type
        // comes before anything inside is parsed.
        check(object ? events_.start_object() : events_.start_array());
        const char close = object ? '}' : ']';
        skipSpace();
        if (peek() == close) {
            ++at_;
        } else {
            // After a comma another member or element must follow, so "[1,]" fails in value() and
            // {"a":1,} fails in expect('"').
            for (;;) {
                if (object) {
                    expect('"');
                    string(key_);
                    check(events_.key(key_));
                    expect(':');
                }
                value();
                skipSpace();
                const int byte = next();
                if (byte == close) {
                    break;
                }
                if (byte != ',') {
                    refuse("it is not JSON.");
                }
            }
        }
        check(object ? events_.end_object() : events_.end_array());
    }

    // "tru" at the end of the file fails because next() answers -1. "trueX" passes here and is
    // refused by whatever reads the next byte.
    void word(std::string_view expected) {
        for (const char byte : expected) {
            if (next() != byte) {
                refuse("it is not JSON.");
            }
        }
    }

    // After the opening quote, up to and with the closing one.
    void string(std::string& into) {
        into.clear();
        for (;;) {
            // A file that ends inside a text is refused.
            if (at_ == end_ && !fill()) {
                refuse("it is not JSON.");
            }
            // The plain bytes up to the next one that needs a look are copied at once.
            const char* const start = piece_.data() + at_;
            const char* const stop = piece_.data() + end_;
            const char* plain = start;
            // The cast keeps bytes of 0x80 and above, which are UTF-8 sequences, from being taken
            // for control characters.
            while (plain < stop && *plain != '"' && *plain != '\\' &&
                   static_cast<unsigned char>(*plain) >= 0x20) {
                ++plain;
            }
            into.append(start, plain);
            at_ += static_cast<std::size_t>(plain - start);
            // The length is checked once per run of plain bytes, so the text held can pass the
            // limit by at most one piece before it is refused.
            if (into.size() > SavedIndexReader::longestToken) {
                refuse("a text is longer than 1 MiB.");
            }
            // The piece ran out inside the text; the next round fills another one and goes on.
            if (plain == stop) {
                continue;
            }
            const int byte = next();
            if (byte == '"') {
                break;
            }
            if (byte != '\\') {
                refuse("it is not JSON."); // a control character
            }
            escape(into);
        }
        // Escapes make UTF-8 of their own; the bytes as they came must be UTF-8 too.
        if (!text::isValidUTF8(into)) {
            refuse("a text is not UTF-8.");
        }
    }

    void escape(std::string& into) {
        switch (next()) {
        case '"':
            into += '"';
            return;
        case '\\':
            into += '\\';
            return;
        case '/':
            into += '/';
            return;
        case 'b':
            into += '\b';
            return;
        case 'f':
            into += '\f';
            return;
        case 'n':
            into += '\n';
            return;
        case 'r':
            into += '\r';
            return;
        case 't':
            into += '\t';
            return;
        case 'u':
            break;
        default:
            refuse("it is not JSON.");
        }
        char32_t code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) {
            refuse("it is not JSON."); // a second half alone
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (next() != '\\' || next() != 'u') {
                refuse("it is not JSON.");
            }
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                refuse("it is not JSON.");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // 0xE9 gives C3 A9, and 0x1F600 gives F0 9F 98 80: the lead byte carries the length and
        // each following byte carries six bits.
        if (code < 0x80) {
            into += static_cast<char>(code);
        } else if (code < 0x800) {
            into += static_cast<char>(0xC0 | (code >> 6));
            into += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            into += static_cast<char>(0xE0 | (code >> 12));
            into += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            into += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            into += static_cast<char>(0xF0 | (code >> 18));
            into += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            into += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            into += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    char32_t hex4() {
        char32_t code = 0;
        // Exactly four hex digits of either case are read; the end of the file (-1) is refused
        // like any other byte.
        for (int digit = 0; digit < 4; ++digit) {
            const int byte = next();
            code <<= 4;
            if (byte >= '0' && byte <= '9') {
                code |= static_cast<char32_t>(byte - '0');
            } else if (byte >= 'a' && byte <= 'f') {
                code |= static_cast<char32_t>(byte - 'a' + 10);
            } else if (byte >= 'A' && byte <= 'F') {
                code |= static_cast<char32_t>(byte - 'A' + 10);
            } else {
                refuse("it is not JSON.");
            }
        }
        return code;
    }

    // A number as JSON writes it, handed over as the JSON library reads it: a whole number that fits as a
    // signed or an unsigned integer, else a double, which must be finite.
    void number() {
        text_.clear();
        // The run is gathered greedily and only checked afterwards. A leading '+' never gets here,
        // because value() starts a number only at '-' or a digit.
        for (int byte = peek(); (byte >= '0' && byte <= '9') || byte == '-' || byte == '+' || byte == '.' ||
                                byte == 'e' || byte == 'E';
             byte = peek()) {
            text_ += static_cast<char>(byte);
            ++at_;
            if (text_.size() > SavedIndexReader::longestToken) {
                refuse("a number is longer than 1 MiB.");
            }
        }
        const std::string_view number = text_;
        std::size_t at = number.starts_with('-') ? 1 : 0;
        const auto digits = [&] {
            const std::size_t from = at;
            while (at < number.size() && number[at] >= '0' && number[at] <= '9') {
                ++at;
            }
            return at - from;
        };
        const std::size_t integerDigits = digits();
        bool whole = true;
        // "01" and "-" are refused, while "0" and "-0" are taken.
        if (integerDigits == 0 || (integerDigits > 1 && number[at - integerDigits] == '0')) {
            refuse("it is not JSON.");
        }
        if (at < number.size() && number[at] == '.') {
            ++at;
            whole = false;
            // A fraction needs at least one digit, so "1." and "1.e5" are refused.
            if (digits() == 0) {
                refuse("it is not JSON.");
            }
        }
        if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
            ++at;
            whole = false;
            at += at < number.size() && (number[at] == '+' || number[at] == '-') ? 1 : 0;
            if (digits() == 0) {
                refuse("it is not JSON.");
            }
        }
        // Anything left over fails the grammar: "1-2" reads "1", then stops at the '-'.
        if (at != number.size()) {
            refuse("it is not JSON.");
        }
        const char* const first = number.data();
        const char* const last = number.data() + number.size();
        // "-5" arrives as an int64 and "18446744073709551615" as a uint64. A whole number too
        // large for either, such as 18446744073709551616, falls through and arrives as a double.
        if (whole) {
            if (number.starts_with('-')) {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    check(events_.number_integer(value));
                    return;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    check(events_.number_unsigned(value));
                    return;
                }
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        // from_chars leaves the value as it was when the result is out of range, so strtod
        // decides. It answers zero for 1e-400, which is read as 0, and HUGE_VAL for 1e400, which
        // is refused.
        if (error == std::errc::result_out_of_range) {
            // Too small to tell from zero reads as zero; too large for a double is no number.
            value = 0;
            if (std::strtod(text_.c_str(), nullptr) != 0) {
                refuse("a number is beyond a double's range.");
            }
        } else if (error != std::errc() || end != last) {
            refuse("it is not JSON.");
        }
        check(events_.number_float(value));
    }

    const DeviceIndex::JSONSource& source_;
    Events& events_;
    std::vector<char> piece_;
    // The cursor in the piece and the end of its valid bytes; at_ == end_ means a new piece must
    // be fetched.
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uintmax_t total_ = 0;
    // The buffers are kept across tokens so their capacity is reused; key_ trades buffers with
    // Events on each key.
    std::string key_;
    std::string text_;
};

} // namespace

std::optional<std::vector<DevicePlace>> SavedIndexReader::read(const DeviceIndex::JSONSource& source,
                                                               const Handlers& handlers) {
    // Events holds a reference to the handlers and Parser holds one to the source; both live only
    // for this call.
    Events events(handlers);
    // Throws on the first refusal, so the places are answered only for a file read to its end.
    Parser(source, events).run();
    return events.places();
}

} // namespace tovi::files
