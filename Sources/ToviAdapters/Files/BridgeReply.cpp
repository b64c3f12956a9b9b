/*
 * Turns reply lines from the main application into values or FinderDeviceErrors. answer parses a
 * line under the nesting bound and maps its "error" word to an error kind, and file builds a
 * DeviceFile from one entry object. listing first streams a "list" reply through ListingReader,
 * keeping only the files. When that pass gives up or finds no success, it falls back to
 * listingOfDocument, which parses the whole document through answer and file. Both paths use the
 * same name check, kind words and clamping of size and date, so they keep the same files.
 */
#include "ToviAdapters/Files/BridgeReply.hpp"

#include "Platform/Json/JsonInput.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tovi::files::bridge {

namespace {

using Json = nlohmann::json;

// Counted in bytes of the UTF-8 name.
constexpr std::size_t nameLimit = 255;
// How deep a reply may nest; the same bound whichever way it is read.
constexpr std::size_t nestingLimit = 64;

// Values above the int64 maximum become the maximum.
std::int64_t clampedSize(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Negative sizes become 0.
std::int64_t clampedSize(std::int64_t value) {
    return std::max<std::int64_t>(value, 0);
}

std::int64_t clampedSize(double value) {
    // Truncates toward zero, so 12.9 gives 12 and -0.5 gives -0, which the test below turns into
    // 0.
    const double number = std::trunc(value);
    if (!(number > 0)) {
        return 0; // negative or not a number
    }
    // 0x1p63 is 2^63, the first double outside int64. For example, 1e19 gives the int64 maximum.
    return number >= 0x1p63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(number);
}

// A date stays far inside what any clock or time type downstream can hold.
double clampedSeconds(double seconds) {
    constexpr double limit = 0x1p62;
    // NaN becomes 0 (the Unix epoch), and anything beyond ±2^62 seconds is pinned to that bound.
    return std::isnan(seconds) ? 0 : std::clamp(seconds, -limit, limit);
}

// A name from the phone that could make a path point somewhere else, or that no local file system takes,
// never becomes a DeviceFile.
bool isUsableName(const std::string& name) {
    return name.size() <= nameLimit && DevicePath::isValidName(name);
}

// Any other word gives no kind, and an entry without a kind is dropped.
std::optional<DeviceFile::Kind> kindNamed(std::string_view word) {
    if (word == "file") {
        return DeviceFile::Kind::file;
    }
    if (word == "folder") {
        return DeviceFile::Kind::folder;
    }
    if (word == "link") {
        return DeviceFile::Kind::link;
    }
    return std::nullopt;
}

// Reads a "list" reply as the parser meets it, keeping nothing but the files. It gives up (answering false to
// the parser) on whatever it leaves to the document: a top level that is no object, nesting beyond the bound.
// What the document would make of repeated members holds here too: the last one counts.
class ListingReader final : public nlohmann::json_sax<Json> {
public:
    // folder_ is a view, so the folder must outlive the reader. listing keeps both within one
    // call.
    explicit ListingReader(std::string_view folder) : folder_(folder) {}

    // After a parse that went through: whether the reply is a success, and its files.
    bool succeeded() const { return ok_; }
    // Absent when "entries" is missing or is not an array of objects.
    std::optional<Listing> listing() && {
        // Needs the last "entries" member to be an array whose elements were all objects.
        if (entries_ != Entries::array || !onlyObjects_) {
            return std::nullopt;
        }
        return std::move(listing_);
    }

    bool null() override { return scalar(Value::other); }
    bool boolean(bool value) override { return scalar(value ? Value::trueValue : Value::other); }
    // Each number is passed on both as a clamped size and as seconds. number() picks whichever the
    // current member wants.
    bool number_integer(number_integer_t value) override {
        return number(clampedSize(static_cast<std::int64_t>(value)), static_cast<double>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return number(clampedSize(static_cast<std::uint64_t>(value)), static_cast<double>(value));
    }
    bool number_float(number_float_t value, const string_t&) override {
        return number(clampedSize(value), value);
    }
    bool string(string_t& value) override {
        // Depth 3 inside an entry means the value of one of the entry's members. A string anywhere
        // else is treated as any other scalar.
        if (depth_ == 3 && inEntry_) {
            if (member_ == Member::name) {
                name_ = std::move(value);
                nameIsText_ = true;
            } else if (member_ == Member::kind) {
                kind_ = kindNamed(value);
                kindIsText_ = true;
            } else {
                other();
            }
            return true;
        }
        return scalar(Value::other);
    }
    bool binary(binary_t&) override { return scalar(Value::other); }

    // After enter, depth 1 is the top object, 2 an object as a top member's value, 3 an element of
    // "entries", and 4 an object as an entry member's value.
    bool start_object(std::size_t) override {
        if (!enter()) {
            return false;
        }
        if (depth_ == 1) {
            return true;
        }
        if (depth_ == 2) {
            topValue(Value::other);
        } else if (depth_ == 3 && inEntries_) {
            startEntry();
        } else if (depth_ == 4 && inEntry_) {
            other();
        }
        return true;
    }
    // endEntry runs before depth drops, while the depth still names the entry's own level.
    bool end_object() override {
        if (depth_ == 3 && inEntry_) {
            endEntry();
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // A top level that is an array is refused like a top-level scalar, so the document path
        // reports it.
        if (depth_ == 0 || !enter()) {
            return false;
        }
        if (depth_ == 2) {
            // A repeated "entries" starts a fresh listing, so only the last one counts, as in the
            // document.
            if (topMember_ == TopMember::entries) {
                entries_ = Entries::array;
                inEntries_ = true;
                onlyObjects_ = true;
                listing_ = Listing{};
            } else {
                topValue(Value::other);
            }
        } else if (depth_ == 3 && inEntries_) {
            // An array as an element of "entries" makes the whole listing unusable, matching
            // listingOfDocument's all_of check.
            onlyObjects_ = false;
        } else if (depth_ == 4 && inEntry_) {
            other();
        }
        return true;
    }
    bool end_array() override {
        // Any top-level array closing here ends the entries, since only "entries" sets inEntries_.
        if (depth_ == 2) {
            inEntries_ = false;
        }
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            topMember_ = name == "ok"        ? TopMember::ok
                         : name == "entries" ? TopMember::entries
                                             : TopMember::other;
        } else if (depth_ == 3 && inEntry_) {
            member_ = name == "name"       ? Member::name
                      : name == "kind"     ? Member::kind
                      : name == "size"     ? Member::size
                      : name == "modified" ? Member::modified
                                           : Member::other;
        }
        return true;
    }
    // Returning false makes sax_parse fail, so listing falls back to the document path and its
    // error mapping.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Value { trueValue, other };
    enum class TopMember { ok, entries, other };
    enum class Member { name, kind, size, modified, other };
    enum class Entries { missing, array, other };

    bool enter() {
        // A second top-level value after the first has closed is refused. Depth is also counted,
        // so a 65th level returns false.
        if (depth_ == 0 && started_) {
            return false;
        }
        started_ = true;
        return ++depth_ <= nestingLimit;
    }

    // A value that is no object and no array; at the top level it must be an object.
    bool scalar(Value value) {
        // A bare scalar at the top level is refused, because the reply must be an object.
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1) {
            topValue(value);
        } else if (depth_ == 2 && inEntries_) {
            // A scalar element of "entries" makes the listing unusable.
            onlyObjects_ = false;
        } else if (depth_ == 3 && inEntry_) {
            other();
        }
        return true;
    }

    bool number(std::int64_t size, double seconds) {
        if (depth_ == 3 && inEntry_ && (member_ == Member::size || member_ == Member::modified)) {
            if (member_ == Member::size) {
                size_ = size;
            } else {
                // Reads the date through the same clamp that file() uses.
                modified_ = Date::fromUnix(clampedSeconds(seconds));
            }
            return true;
        }
        return scalar(Value::other);
    }

    // A value of a top-level member (or the start of one that is an object or an array).
    void topValue(Value value) {
        if (topMember_ == TopMember::ok) {
            // ok_ is true only for the literal true. A repeated "ok" overwrites the earlier one.
            ok_ = value == Value::trueValue;
        } else if (topMember_ == TopMember::entries) {
            entries_ = Entries::other;
        }
    }

    // A member of an entry that is of no use: a known member with a value of the wrong type.
    void other() {
        // Undoes what the member had captured. For example, "size":"big" leaves size_ at 0 and
        // "name":5 leaves the name unset, as file() would treat them.
        switch (member_) {
        case Member::name:
            nameIsText_ = false;
            break;
        case Member::kind:
            kindIsText_ = false;
            break;
        case Member::size:
            size_ = 0;
            break;
        case Member::modified:
            modified_.reset();
            break;
        case Member::other:
            break;
        }
    }

    // One reader handles every entry, so all per-entry state is reset here.
    void startEntry() {
        inEntry_ = true;
        member_ = Member::other;
        nameIsText_ = false;
        kindIsText_ = false;
        kind_.reset();
        size_ = 0;
        modified_.reset();
    }

    void endEntry() {
        inEntry_ = false;
        // Every entry is counted, kept or not, so list can tell how many were left out.
        ++listing_.entries;
        if (!nameIsText_ || !kindIsText_ || !kind_ || !isUsableName(name_)) {
            return;
        }
        DeviceFile file;
        file.kind = *kind_;
        file.path = DevicePath::join(folder_, name_);
        file.name = std::move(name_);
        file.size = size_;
        file.modified = modified_;
        listing_.files.push_back(std::move(file));
    }

    std::string_view folder_;
    std::size_t depth_ = 0;
    bool started_ = false;
    TopMember topMember_ = TopMember::other;
    bool ok_ = false;
    Entries entries_ = Entries::missing;
    bool inEntries_ = false;
    bool onlyObjects_ = true;
    Listing listing_;
    // The entry being read.
    bool inEntry_ = false;
    Member member_ = Member::other;
    std::string name_;
    bool nameIsText_ = false;
    std::optional<DeviceFile::Kind> kind_;
    bool kindIsText_ = false;
    std::int64_t size_ = 0;
    std::optional<Date> modified_;
};

} // namespace

// The catch-all refusal of kind "failed", used for replies that are malformed or don't fit the
// protocol.
FinderDeviceError unusable() {
    return FinderDeviceError::failed("The device couldn't do that. Try again.");
}

// The caller must pass a number, as every caller checks is_number first. Unsigned, signed and
// floating values each take their own clamp.
std::int64_t clampedSize(const Json& value) {
    if (value.is_number_unsigned()) {
        return clampedSize(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return clampedSize(value.get<std::int64_t>());
    }
    return clampedSize(value.get<double>());
}

// Applies the same checks as ListingReader's endEntry, so a listing keeps the same files on both
// paths.
std::optional<DeviceFile> file(const Json& entry, std::string_view folder) {
    const auto name = entry.find("name");
    const auto kind = entry.find("kind");
    if (name == entry.end() || !name->is_string() || kind == entry.end() || !kind->is_string()) {
        return std::nullopt;
    }
    DeviceFile result;
    const auto known = kindNamed(kind->get_ref<const std::string&>());
    if (!known) {
        return std::nullopt;
    }
    result.kind = *known;
    result.name = name->get<std::string>();
    if (!isUsableName(result.name)) {
        return std::nullopt;
    }
    result.path = DevicePath::join(folder, result.name);
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number()) {
        result.size = clampedSize(*size);
    }
    if (const auto modified = entry.find("modified"); modified != entry.end() && modified->is_number()) {
        result.modified = Date::fromUnix(clampedSeconds(modified->get<double>()));
    }
    return result;
}

Json answer(std::string_view line) {
    // The line is parsed with the nesting bound, and invalid UTF-8 is replaced rather than failing
    // the parse.
    Json reply = json::readJson(
        line, json::InputRules{.nestingLimit = nestingLimit, .invalidUtf8Replacement = "\\u0000"});
    // A line that fails to parse comes back discarded. That, or a top level that is not an object,
    // is unusable.
    if (reply.is_discarded() || !reply.is_object()) {
        throw unusable();
    }
    // Only a boolean true "ok" is success. An "ok" of false, or none at all, goes on to the error
    // word.
    if (const auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        return reply;
    }
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_string()) {
        throw unusable();
    }
    const std::string& word = error->get_ref<const std::string&>();
    // Each known error word maps to its own error. An unknown word, or a missing or non-string
    // one, falls through to unusable.
    if (word == "missing") {
        throw FinderDeviceError::notFound();
    }
    if (word == "exists") {
        throw FinderDeviceError::exists();
    }
    if (word == "offline") {
        throw FinderDeviceError::unreachable();
    }
    if (word == "denied") {
        throw FinderDeviceError::failed("Tovi can't reach that folder on the device.");
    }
    if (word == "access") {
        throw FinderDeviceError::failed("Allow Tovi to reach files on the device, then try again.");
    }
    throw unusable();
}

// Any element of "entries" that is not an object makes the whole reply unusable, matching
// onlyObjects_ in the streaming reader.
Listing listingOfDocument(std::string_view line, std::string_view folder) {
    const Json reply = answer(line);
    const auto entries = reply.find("entries");
    if (entries == reply.end() || !entries->is_array() ||
        !std::ranges::all_of(*entries, [](const Json& entry) { return entry.is_object(); })) {
        throw unusable();
    }
    Listing result;
    result.entries = entries->size();
    result.files.reserve(entries->size());
    for (const Json& entry : *entries) {
        if (auto made = file(entry, folder)) {
            result.files.push_back(std::move(*made));
        }
    }
    return result;
}

Listing listing(std::string_view line, std::string_view folder) {
    ListingReader reader(folder);
    // When the streaming pass fails or sees no success, the document path parses the line again.
    // Through answer, it throws the refusal the reply names, or unusable.
    if (!Json::sax_parse(line.begin(), line.end(), &reader) || !reader.succeeded()) {
        return listingOfDocument(line, folder);
    }
    auto read = std::move(reader).listing();
    // The parse went through and "ok" was true, but "entries" was missing or not an array of
    // objects.
    if (!read) {
        throw unusable();
    }
    return std::move(*read);
}

} // namespace tovi::files::bridge
