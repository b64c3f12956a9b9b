#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include "Platform/Json/JsonInput.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tovi::files {

namespace {

using Json = nlohmann::json;

// The keys of `map` at or below `path`. Keys below a path share the prefix "<path>/" in canonical order,
// so they lie in one run of the map.
template <typename Map>
std::vector<typename Map::iterator> atOrBelow(Map& map, std::string_view path) {
    std::vector<typename Map::iterator> found;
    if (const auto exact = map.find(path); exact != map.end()) {
        found.push_back(exact);
    }
    for (auto it = map.lower_bound(text::canonical(path) + "/");
         it != map.end() && text::isAtOrBelow(it->first, path); ++it) {
        found.push_back(it);
    }
    return found;
}

// Heterogeneous erase by key comes only with C++23.
template <typename Map>
void eraseKey(Map& map, std::string_view key) {
    if (const auto found = map.find(key); found != map.end()) {
        map.erase(found);
    }
}

// Stores an entry under its own name, replacing an entry of an equivalent name together with its key text.
void store(DeviceIndex::Listing& listing, const DeviceIndex::Entry& entry) {
    eraseKey(listing, entry.name);
    listing.emplace(entry.name, entry);
}

template <typename Map, typename Same>
bool sameMaps(const Map& a, const Map& b, Same same) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](const auto& x, const auto& y) {
               return text::equivalent(x.first, y.first) && same(x.second, y.second);
           });
}

Json entryJSON(const DeviceIndex::Entry& entry) {
    return Json{{"name", entry.name},
                {"isFolder", entry.isFolder},
                {"size", entry.size},
                {"modified", entry.modified.sinceReferenceDate}};
}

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
    return DeviceIndex::Entry{name.get<std::string>(), isFolder.get<bool>(), integer(member(object, "size")),
                              Date{modified.get<double>()}};
}

template <typename Map>
Map readTexts(const Json& object, const char* name) {
    Map map;
    for (const auto& [key, value] : objectMember(object, name).items()) {
        if (!value.is_string()) {
            refuse(std::string("\"") + name + "\" holds a value that is not text.");
        }
        map.emplace(key, value.template get<std::string>());
    }
    return map;
}

} // namespace

bool operator==(const DeviceIndex::Entry& a, const DeviceIndex::Entry& b) {
    return a.isFolder == b.isFolder && a.size == b.size && a.modified == b.modified &&
           text::equivalent(a.name, b.name);
}

bool operator==(const DeviceIndex::Update& a, const DeviceIndex::Update& b) {
    return a.id == b.id && text::equivalent(a.path, b.path) && a.entry == b.entry;
}

DeviceIndex::DeviceIndex(core::IdentifierSource& identifiers)
    : places(DevicePlace::defaults()), identifiers_(&identifiers) {}

std::optional<std::string> DeviceIndex::path(std::string_view id) const {
    if (id.starts_with(placePrefix)) {
        const DevicePlace* place = withId(places, id.substr(placePrefix.size()));
        return place ? std::optional(place->path) : std::nullopt;
    }
    const auto found = paths_.find(id);
    return found == paths_.end() ? std::nullopt : std::optional(found->second);
}

std::string DeviceIndex::id(std::string_view path) {
    for (const DevicePlace& place : places) {
        if (text::equivalent(place.path, path)) {
            return std::string(placePrefix) + place.id;
        }
    }
    if (const auto found = ids_.find(path); found != ids_.end()) {
        return found->second;
    }
    std::string made = identifiers_->next();
    ids_.emplace(path, made);
    paths_.insert_or_assign(made, std::string(path));
    return made;
}

DeviceIndex::Changes DeviceIndex::record(std::string_view folder, std::span<const Entry> entries) {
    Listing previous;
    if (const auto cached = folders_.find(folder); cached != folders_.end()) {
        previous = std::move(cached->second);
    }
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& entry : entries) {
        sorted.push_back(&entry);
    }
    std::ranges::stable_sort(
        sorted, [](const Entry* a, const Entry* b) { return text::compare(a->name, b->name) < 0; });

    // The new listing and the cached one are both in canonical order, so one walk through both finds what is
    // new, what differs and what is gone.
    Changes changes;
    Listing next;
    std::vector<std::string> gone;
    auto before = previous.begin();
    const Entry* last = nullptr;
    for (const Entry* entry : sorted) {
        // Stable sorting keeps the first of equal names first; the others are not stored and are not news.
        const bool duplicate = last != nullptr && text::equivalent(last->name, entry->name);
        last = entry;
        if (duplicate) {
            continue;
        }
        next.emplace_hint(next.end(), entry->name, *entry);
        int order = -1;
        while (before != previous.end() && (order = text::compare(before->first, entry->name)) < 0) {
            gone.push_back((before++)->first);
        }
        const bool same = before != previous.end() && order == 0 && before->second == *entry;
        if (before != previous.end() && order == 0) {
            ++before;
        }
        if (!same) {
            std::string path = DevicePath::join(folder, entry->name);
            std::string id = this->id(path);
            changes.updated.push_back(Update{std::move(id), std::move(path), *entry});
        }
    }
    for (; before != previous.end(); ++before) {
        gone.push_back(before->first);
    }
    for (const std::string& name : gone) {
        const std::string path = DevicePath::join(folder, name);
        if (const auto known = ids_.find(path); known != ids_.end()) {
            changes.deleted.push_back(known->second);
        }
        removeTree(path);
    }
    eraseKey(folders_, folder);
    folders_.emplace(std::string(folder), std::move(next));
    return changes;
}

void DeviceIndex::moved(std::string_view from, std::string_view to) {
    // What is still known at the new path is stale: the item moved there replaces it.
    const auto stale = [&](const std::string& path) { return !text::isAtOrBelow(path, from); };
    for (const auto it : atOrBelow(ids_, to)) {
        if (stale(it->first)) {
            forget(it);
        }
    }
    for (const auto it : atOrBelow(folders_, to)) {
        if (stale(it->first)) {
            folders_.erase(it);
        }
    }

    const auto rekeyed = [&](const std::string& path) {
        return std::string(to) + path.substr(*text::restAfter(path, from));
    };
    std::vector<std::pair<std::string, std::string>> carried;
    for (const auto it : atOrBelow(ids_, from)) {
        carried.emplace_back(rekeyed(it->first), it->second);
        ids_.erase(it);
    }
    for (auto& [path, id] : carried) {
        paths_.insert_or_assign(id, path);
        ids_.insert_or_assign(std::move(path), std::move(id));
    }
    std::vector<std::pair<std::string, Listing>> listings;
    for (const auto it : atOrBelow(folders_, from)) {
        listings.emplace_back(rekeyed(it->first), std::move(it->second));
        folders_.erase(it);
    }
    for (auto& [path, listing] : listings) {
        folders_.insert_or_assign(std::move(path), std::move(listing));
    }
    move(from, to);
}

std::optional<std::string> DeviceIndex::removed(std::string_view path) {
    if (const auto parent = folders_.find(DevicePath::parent(path)); parent != folders_.end()) {
        eraseKey(parent->second, DevicePath::lastComponent(path));
    }
    std::optional<std::string> id;
    if (const auto known = ids_.find(path); known != ids_.end()) {
        id = known->second;
    }
    removeTree(path);
    return id;
}

void DeviceIndex::added(const Entry& entry, std::string_view folder) {
    if (const auto listing = folders_.find(folder); listing != folders_.end()) {
        store(listing->second, entry);
    }
}

void DeviceIndex::removeTree(std::string_view path) {
    for (const auto it : atOrBelow(ids_, path)) {
        forget(it);
    }
    for (const auto it : atOrBelow(folders_, path)) {
        folders_.erase(it);
    }
}

void DeviceIndex::move(std::string_view entryAt, std::string_view to) {
    const auto from = folders_.find(DevicePath::parent(entryAt));
    if (from == folders_.end()) {
        return;
    }
    const auto entry = from->second.find(DevicePath::lastComponent(entryAt));
    if (entry == from->second.end()) {
        return;
    }
    Entry moving = entry->second;
    from->second.erase(entry);
    moving.name = DevicePath::lastComponent(to);
    if (const auto target = folders_.find(DevicePath::parent(to)); target != folders_.end()) {
        store(target->second, moving);
    }
}

void DeviceIndex::forget(Identifiers::iterator at) {
    eraseKey(paths_, at->second);
    ids_.erase(at);
}

std::string DeviceIndex::toJSON() const {
    Json folders = Json::object();
    for (const auto& [folder, listing] : folders_) {
        Json entries = Json::object();
        for (const auto& [name, entry] : listing) {
            entries[name] = entryJSON(entry);
        }
        folders[folder] = std::move(entries);
    }
    Json placeList = Json::array();
    for (const DevicePlace& place : places) {
        placeList.push_back(place.toJSON());
    }
    return Json{
        {"paths", paths_}, {"ids", ids_}, {"folders", std::move(folders)}, {"places", std::move(placeList)}}
        .dump();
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
    index.paths_ = readTexts<Identifiers>(top, "paths");
    index.ids_ = readTexts<Identifiers>(top, "ids");
    for (const auto& [folder, entries] : objectMember(top, "folders").items()) {
        if (!entries.is_object()) {
            refuse("a cached listing is not an object.");
        }
        Listing listing;
        for (const auto& [name, entry] : entries.items()) {
            listing.emplace(name, readEntry(entry));
        }
        index.folders_.emplace(folder, std::move(listing));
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

bool operator==(const DeviceIndex& a, const DeviceIndex& b) {
    const auto sameText = [](const std::string& x, const std::string& y) { return text::equivalent(x, y); };
    const auto sameListing = [](const DeviceIndex::Listing& x, const DeviceIndex::Listing& y) {
        return sameMaps(x, y, std::equal_to<>());
    };
    return a.places == b.places && sameMaps(a.paths_, b.paths_, sameText) &&
           sameMaps(a.ids_, b.ids_, sameText) && sameMaps(a.folders_, b.folders_, sameListing);
}

} // namespace tovi::files
