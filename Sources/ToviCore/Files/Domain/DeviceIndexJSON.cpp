// The saved form of the index: snapshots, and the JSON written from them and read back.

#include "Platform/Json/JsonInput.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Domain/SavedIndexWriter.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tovi::files {

namespace {

using Json = nlohmann::json;
using Text = DeviceIndex::Text;

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("The saved index can't be read: " + why);
}

const Json& member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        refuse(std::string("\"") + name + "\" is missing.");
    }
    return *found;
}

const Json& objectMember(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_object()) {
        refuse(std::string("\"") + name + "\" is not an object.");
    }
    return value;
}

std::int64_t integer(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number == std::trunc(number) && number >= -0x1p63 && number < 0x1p63) {
            return static_cast<std::int64_t>(number);
        }
    }
    refuse("a size is not a whole number.");
}

DeviceIndex::Entry readEntry(const Json& object) {
    if (!object.is_object()) {
        refuse("an entry is not an object.");
    }
    const Json& name = member(object, "name");
    const Json& isFolder = member(object, "isFolder");
    const Json& modified = member(object, "modified");
    if (!name.is_string() || !isFolder.is_boolean() || !modified.is_number()) {
        refuse("an entry has a member of the wrong type.");
    }
    return DeviceIndex::Entry{name.get_ref<const std::string&>(), isFolder.get<bool>(),
                              integer(member(object, "size")), Date{modified.get<double>()}};
}

// The text members of an object, in the order the reader keeps them.
std::vector<std::pair<const std::string*, const std::string*>> readTexts(const Json& object,
                                                                         const char* name) {
    std::vector<std::pair<const std::string*, const std::string*>> texts;
    for (const auto& [key, value] : objectMember(object, name).items()) {
        if (!value.is_string()) {
            refuse(std::string("\"") + name + "\" holds a value that is not text.");
        }
        texts.emplace_back(&key, &value.get_ref<const std::string&>());
    }
    return texts;
}

} // namespace

DeviceIndex::Snapshot DeviceIndex::snapshot() const {
    Snapshot snapshot;
    snapshot.version_ = version_;
    snapshot.folders_ = folders_;
    snapshot.loose_ = loose_;
    snapshot.places_ = places;
    return snapshot;
}

std::string DeviceIndex::Snapshot::toJSON() const {
    std::string json;
    writeJSON([&json](std::string_view piece) { json.append(piece); });
    return json;
}

void DeviceIndex::Snapshot::writeJSON(const std::function<void(std::string_view piece)>& write) const {
    SavedIndexWriter writer(write);
    writer.begin();

    // Identifiers by path and by identifier, each pair once.
    std::vector<std::pair<const Text*, const Text*>> pairs; // path, identifier
    pairs.reserve(loose_->size());
    for (const auto& [path, id] : *loose_) {
        pairs.emplace_back(&path, &id);
    }

    // In byte order, which is the canonical order of the map unless a path is not ASCII.
    std::vector<const Folders::value_type*> folders;
    folders.reserve(folders_.size());
    for (const auto& folder : folders_) {
        folders.push_back(&folder);
    }
    const auto byteOrder = [](const auto* a, const auto* b) { return a->first < b->first; };
    if (!std::ranges::is_sorted(folders, byteOrder)) {
        std::ranges::sort(folders, byteOrder);
    }
    writer.beginFolders();
    for (const auto* each : folders) {
        const auto& [folder, listing] = *each;
        writer.beginListing(folder);
        if (listing.stored_) {
            for (const Stored& stored : *listing.stored_) {
                writer.entry(stored.entry.name, stored.entry.isFolder, stored.entry.size,
                             stored.entry.modified.sinceReferenceDate);
                if (!stored.id.empty()) {
                    pairs.emplace_back(&stored.path, &stored.id);
                }
            }
        }
        writer.endListing();
    }
    writer.endFolders();
    writer.identifiers(pairs);
    for (const DevicePlace& place : places_) {
        writer.place(DevicePlace::groupText(place.group), DevicePlace::iconText(place.icon), place.id,
                     place.path, place.title);
    }
    writer.end();
}

DeviceIndex DeviceIndex::fromJSON(std::string_view json, core::IdentifierSource& identifiers) {
    // The file may have been changed by anyone; nesting is bounded before anything is built.
    const Json top = tovi::json::readJson(json);
    if (top.is_discarded()) {
        refuse("it is not JSON.");
    }
    if (!top.is_object()) {
        refuse("it is not a JSON object.");
    }
    DeviceIndex index(identifiers);
    readTexts(top, "paths"); // checked; "ids" holds the same pairs the other way round
    const auto ids = readTexts(top, "ids");
    for (const auto& [folder, entries] : objectMember(top, "folders").items()) {
        if (!entries.is_object()) {
            refuse("a cached listing is not an object.");
        }
        Entries read;
        read.reserve(entries.size());
        for (const auto& [name, entry] : entries.items()) {
            read.push_back(Stored{readEntry(entry), Text(), Text()});
        }
        // Of equivalent names, the first as read counts.
        std::ranges::stable_sort(read, [](const Stored& a, const Stored& b) {
            return text::compare(a.entry.name, b.entry.name) < 0;
        });
        read.erase(std::unique(read.begin(), read.end(),
                               [](const Stored& a, const Stored& b) {
                                   return text::equivalent(a.entry.name, b.entry.name);
                               }),
                   read.end());
        Listing listing;
        listing.stored_ = std::make_shared<Entries>(std::move(read));
        index.folders_.emplace(folder, std::move(listing));
    }
    for (const auto& [path, id] : ids) {
        const Text text(*id);
        // Of equivalent paths, the first as read counts, and an identifier names one path.
        const Stored* held = index.storedFor(*path);
        if ((held && !held->id.empty()) || (!held && index.loose_->contains(std::string_view(*path))) ||
            index.paths_->contains(text)) {
            continue;
        }
        const Text stored(*path);
        index.place(stored, text);
        index.paths_->emplace(text, stored);
    }
    if (const auto places = top.find("places"); places != top.end() && !places->is_null()) {
        if (!places->is_array()) {
            refuse("\"places\" is not an array.");
        }
        index.places.clear();
        try {
            for (const Json& place : *places) {
                index.places.push_back(DevicePlace::fromJSON(place));
            }
        } catch (const std::invalid_argument& error) {
            refuse(error.what());
        }
    }
    return index;
}

} // namespace tovi::files
