#include "ToviCore/Files/Domain/SavedIndexReader.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace tovi::files {

namespace {

using Json = nlohmann::json;
using Text = fileprovider::SharedText;

constexpr std::size_t pieceSize = 64 * 1024;

// The file's bytes as the JSON reader takes them, one at a time from a piece refilled from the source. It
// follows where strings begin and end, so that a text, number or run of spaces longer than allowed, or a file
// larger than allowed, ends the input right there (the reader then fails) before the reader gathers more.
class Bytes {
public:
    explicit Bytes(const DeviceIndex::JSONSource& source) : source_(source), piece_(pieceSize) { fill(); }

    bool atEnd() const { return at_ == end_; }
    char current() const { return piece_[at_]; }
    void advance() {
        follow(piece_[at_]);
        if (!broken_.empty()) {
            return; // stop() has emptied the piece
        }
        if (++at_ == end_) {
            fill();
        }
    }

    // Why the input ended early; empty when it did not.
    const std::string& broken() const { return broken_; }

private:
    void fill() {
        at_ = 0;
        end_ = std::min(source_(piece_), piece_.size());
        total_ += end_;
        if (total_ > SavedIndexReader::largestFile) {
            stop("it is larger than 4 GiB.");
        }
    }

    void stop(std::string why) {
        broken_ = std::move(why);
        at_ = end_ = 0;
    }

    void follow(char c) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                run_ = 0;
                return;
            }
        } else if (c == '"') {
            inString_ = true;
            run_ = 0;
            return;
        } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
            run_ = 0;
            return;
        }
        if (++run_ > SavedIndexReader::longestToken) {
            stop("a text, a number or a run of spaces is longer than 1 MiB.");
        }
    }

    const DeviceIndex::JSONSource& source_;
    std::vector<char> piece_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uintmax_t total_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    std::size_t run_ = 0; // bytes since a string's quote or a structural character
    std::string broken_;
};

// Walks Bytes for the JSON reader; all iterators of one Bytes move together, and any of them equals the end
// once the bytes are all taken.
class ByteIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ByteIterator() = default;
    explicit ByteIterator(Bytes& bytes) : bytes_(&bytes) {}

    char operator*() const { return bytes_->current(); }
    ByteIterator& operator++() {
        bytes_->advance();
        return *this;
    }
    friend bool operator==(const ByteIterator& a, const ByteIterator& b) { return a.isEnd() == b.isEnd(); }

private:
    bool isEnd() const { return bytes_ == nullptr || bytes_->atEnd(); }

    Bytes* bytes_ = nullptr;
};

// Takes the reader's events into the index's texts and listings, following where each value stands.
class Events final : public nlohmann::json_sax<Json> {
public:
    explicit Events(const SavedIndexReader::Handlers& handlers) : handlers_(handlers) {}

    std::optional<std::vector<DevicePlace>> places() { return std::move(places_); }
    const std::string& failure() const { return failure_; }

    bool null() override {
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

    bool boolean(bool value) override {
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

    bool number_integer(number_integer_t value) override {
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

    bool number_unsigned(number_unsigned_t value) override {
        switch (slot()) {
        case Slot::size:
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

    bool number_float(number_float_t value, const string_t&) override {
        switch (slot()) {
        case Slot::size:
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

    bool string(string_t& value) override {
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

    bool binary(binary_t&) override { return wrongType(); }

    bool start_object(std::size_t) override {
        if (!enter()) {
            return false;
        }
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
            folder_ = key_;
            entries_.clear();
            stack_.push_back(Context::listing);
            return true;
        case Slot::entry:
            entry_ = Read{};
            stack_.push_back(Context::entry);
            return true;
        case Slot::place:
            place_ = Json::object();
            stack_.push_back(Context::place);
            return true;
        case Slot::placeMember:
            place_[key_] = Json::object();
            skipping_ = 1;
            return true;
        case Slot::skip:
            skipping_ = 1;
            return true;
        default:
            return wrongType();
        }
    }

    bool key(string_t& value) override {
        if (skipping_ == 0) {
            // The reader's own buffer takes ours back, so that no key costs an allocation.
            std::swap(key_, value);
        }
        return true;
    }

    bool end_object() override {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        const Context closed = stack_.back();
        stack_.pop_back();
        switch (closed) {
        case Context::top:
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
            entries_ = {};
            return true;
        case Context::entry:
            if (!entry_.name || !entry_.isFolder || !entry_.size || !entry_.modified) {
                return fail("an entry lacks a member.");
            }
            entries_.push_back(DeviceIndex::Entry{std::move(*entry_.name), *entry_.isFolder, *entry_.size,
                                                  Date{*entry_.modified}});
            return true;
        case Context::place:
            try {
                places_->push_back(DevicePlace::fromJSON(place_));
            } catch (const std::invalid_argument& error) {
                return fail(error.what());
            }
            return true;
        default:
            return true;
        }
    }

    bool start_array(std::size_t) override {
        if (!enter()) {
            return false;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        switch (slot()) {
        case Slot::places:
            places_.emplace();
            stack_.push_back(Context::places);
            return true;
        case Slot::placeMember:
            place_[key_] = Json::array();
            skipping_ = 1;
            return true;
        case Slot::skip:
            skipping_ = 1;
            return true;
        default:
            return wrongType();
        }
    }

    bool end_array() override {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail("it is not JSON.");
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

    bool enter() {
        if (++depth_ > SavedIndexReader::nestingLimit) {
            return fail("it nests deeper than 64.");
        }
        return true;
    }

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

    bool fail(std::string why) {
        if (failure_.empty()) {
            failure_ = std::move(why);
        }
        return false;
    }

    const SavedIndexReader::Handlers& handlers_;
    std::vector<Context> stack_;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0; // containers open inside a value passed over
    std::string key_;
    bool seenPaths_ = false;
    bool seenIds_ = false;
    bool seenFolders_ = false;
    std::string folder_;
    std::vector<DeviceIndex::Entry> entries_;
    Read entry_;
    std::optional<std::vector<DevicePlace>> places_;
    Json place_;
    std::string failure_;
};

} // namespace

std::optional<std::vector<DevicePlace>> SavedIndexReader::read(const DeviceIndex::JSONSource& source,
                                                               const Handlers& handlers) {
    Bytes bytes(source);
    Events events(handlers);
    if (!Json::sax_parse(ByteIterator(bytes), ByteIterator(), &events)) {
        const std::string& why = !bytes.broken().empty() ? bytes.broken() : events.failure();
        throw std::invalid_argument("The saved index can't be read: " +
                                    (why.empty() ? "it is not JSON." : why));
    }
    return events.places();
}

} // namespace tovi::files
