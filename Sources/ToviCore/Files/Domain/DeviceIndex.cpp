#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include "Platform/Json/JsonInput.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviCore/Files/Domain/SavedIndexWriter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <stdexcept>

namespace tovi::files {

namespace {

using Json = nlohmann::json;
using Text = DeviceIndex::Text;

// The keys of `map` at or below `path`. Keys below a path share the prefix "<path>/" in canonical order,
// so they lie in one run of the map.
template <typename Map>
auto atOrBelow(Map& map, std::string_view path) {
    std::vector<decltype(map.begin())> found;
    if (const auto exact = map.find(path); exact != map.end()) {
        found.push_back(exact);
    }
    for (auto it = map.lower_bound(text::canonical(path) + "/");
         it != map.end() && text::isAtOrBelow(it->first, path); ++it) {
        found.push_back(it);
    }
    return found;
}

template <typename Map>
bool anyAtOrBelow(const Map& map, std::string_view path) {
    return !atOrBelow(map, path).empty();
}

// The folder and the name of a path whose parent is that folder and which that folder's listing would join
// back to the very same path; absent for paths no listing entry stands for ("x", "/a//b").
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    if (slash == 0) {
        return std::pair(path.substr(0, 1), path.substr(1));
    }
    const std::string_view folder = path.substr(0, slash);
    if (folder.ends_with('/')) {
        return std::nullopt;
    }
    return std::pair(folder, path.substr(slash + 1));
}

// Whether the entry `name` of the listing of `folder` stands for the path they join to (see split()).
bool folderHolds(std::string_view folder) {
    return folder == "/" || (!folder.empty() && !folder.ends_with('/'));
}

bool nameHolds(std::string_view name) {
    return name.find('/') == std::string_view::npos;
}

bool isASCII(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The position of the entry of an equivalent name, or where one would go.
template <typename Entries>
std::size_t lowerBound(const Entries& entries, std::string_view name) {
    const auto found =
        std::lower_bound(entries.begin(), entries.end(), name, [](const auto& stored, auto key) {
            return text::compare(stored.entry.name, key) < 0;
        });
    return static_cast<std::size_t>(found - entries.begin());
}

template <typename Entries>
std::optional<std::size_t> positionOf(const Entries* entries, std::string_view name) {
    if (entries == nullptr) {
        return std::nullopt;
    }
    const std::size_t at = lowerBound(*entries, name);
    if (at < entries->size() && text::equivalent((*entries)[at].entry.name, name)) {
        return at;
    }
    return std::nullopt;
}

void joinInto(std::string& path, std::string_view folder, std::string_view name) {
    path.assign(folder);
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += name;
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

bool operator==(const DeviceIndex::Entry& a, const DeviceIndex::Entry& b) {
    return a.isFolder == b.isFolder && a.size == b.size && a.modified == b.modified &&
           (a.name.sharesWith(b.name) || text::equivalent(a.name, b.name));
}

bool operator==(const DeviceIndex::Update& a, const DeviceIndex::Update& b) {
    return a.id == b.id && text::equivalent(a.path, b.path) && a.entry == b.entry;
}

const DeviceIndex::Entry* DeviceIndex::Listing::find(std::string_view name) const {
    const auto position = positionOf(stored_.get(), name);
    return position ? &(*stored_)[*position].entry : nullptr;
}

const DeviceIndex::Entry& DeviceIndex::Listing::at(std::string_view name) const {
    if (const Entry* entry = find(name)) {
        return *entry;
    }
    throw std::out_of_range("The listing has no entry of that name.");
}

bool operator==(const DeviceIndex::Listing& a, const DeviceIndex::Listing& b) {
    if (a.stored_ == b.stored_) {
        return true;
    }
    return a.size() == b.size() &&
           std::ranges::equal(*a.stored_, *b.stored_,
                              [](const auto& x, const auto& y) { return x.entry == y.entry; });
}

DeviceIndex::DeviceIndex(core::IdentifierSource& identifiers)
    : places(DevicePlace::defaults()), identifiers_(&identifiers), loose_(std::make_shared<Loose>()),
      paths_(std::make_shared<Paths>()) {}

DeviceIndex::Entries& DeviceIndex::changing(Listing& listing) {
    if (!listing.stored_) {
        listing.stored_ = std::make_shared<Entries>();
    } else if (listing.stored_.use_count() > 1) {
        // Shared with a copy (a snapshot being saved): that copy keeps what it has.
        listing.stored_ = std::make_shared<Entries>(*listing.stored_);
    }
    return *listing.stored_;
}

DeviceIndex::Loose& DeviceIndex::changingLoose() {
    if (loose_.use_count() > 1) {
        loose_ = std::make_shared<Loose>(*loose_);
    }
    return *loose_;
}

DeviceIndex::Paths& DeviceIndex::changingPaths() {
    if (paths_.use_count() > 1) {
        paths_ = std::make_shared<Paths>(*paths_);
    }
    return *paths_;
}

DeviceIndex::Holder DeviceIndex::holderOf(std::string_view path) {
    const auto parts = split(path);
    if (!parts) {
        return {};
    }
    const auto listing = folders_.find(parts->first);
    if (listing == folders_.end()) {
        return {};
    }
    const auto position = positionOf(listing->second.stored_.get(), parts->second);
    return position ? Holder{&listing->second, *position} : Holder{};
}

const DeviceIndex::Stored* DeviceIndex::storedFor(std::string_view path) const {
    const Holder holder = const_cast<DeviceIndex*>(this)->holderOf(path);
    return holder.listing ? &(*holder.listing->stored_)[holder.position] : nullptr;
}

std::optional<Text> DeviceIndex::placeId(std::string_view path) const {
    for (const DevicePlace& place : places) {
        if (text::equivalent(place.path, path)) {
            return Text(std::string(placePrefix) + place.id);
        }
    }
    return std::nullopt;
}

std::optional<std::string> DeviceIndex::path(std::string_view id) const {
    if (id.starts_with(placePrefix)) {
        const DevicePlace* place = withId(places, id.substr(placePrefix.size()));
        return place ? std::optional(place->path) : std::nullopt;
    }
    const auto found = paths_->find(id);
    return found == paths_->end() ? std::nullopt : std::optional(found->second.str());
}

Text DeviceIndex::id(std::string_view path) {
    if (auto place = placeId(path)) {
        return *place;
    }
    const Holder holder = holderOf(path);
    if (holder.listing) {
        if (const Text& held = (*holder.listing->stored_)[holder.position].id; !held.empty()) {
            return held;
        }
    } else if (const auto loose = loose_->find(path); loose != loose_->end()) {
        return loose->second;
    }
    return make(path, holder);
}

Text DeviceIndex::make(std::string_view path, Holder holder) {
    ++version_;
    Text made(identifiers_->next());
    Text stored(path);
    if (holder.listing) {
        Stored& entry = changing(*holder.listing)[holder.position];
        entry.id = made;
        entry.path = stored;
    } else {
        changingLoose().insert_or_assign(stored, made);
    }
    changingPaths().insert_or_assign(made, std::move(stored));
    return made;
}

DeviceIndex::Changes DeviceIndex::record(std::string_view folder, std::span<const Entry> entries) {
    Changes changes;
    record(folder, entries, nullptr, &changes);
    return changes;
}

bool DeviceIndex::record(std::string_view folder, std::span<const Entry> entries, std::vector<Shown>& shown) {
    return record(folder, entries, &shown, nullptr);
}

bool DeviceIndex::record(std::string_view folder, std::span<const Entry> entries, std::vector<Shown>* shown,
                         Changes* report) {
    std::shared_ptr<Entries> previous;
    if (const auto cached = folders_.find(folder); cached != folders_.end()) {
        previous = cached->second.stored_;
        // Taken out now, so that the steps below never take the old listing for the one to change.
        folders_.erase(cached);
    }
    const Entries none;
    const Entries& before = previous ? *previous : none;

    // Names compare in canonical order, which is byte order when every name is ASCII, as they mostly are.
    const bool ascii =
        std::ranges::all_of(entries, [](const Entry& entry) { return isASCII(entry.name); }) &&
        std::ranges::all_of(before, [](const Stored& stored) { return isASCII(stored.entry.name); });
    const auto compare = [ascii](std::string_view a, std::string_view b) {
        return ascii ? a.compare(b) : text::compare(a, b);
    };
    const auto equivalent = [ascii](const Text& a, const Text& b) {
        return ascii ? a == b : a.sharesWith(b) || text::equivalent(a, b);
    };
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        return compare(entries[a].name, entries[b].name) < 0;
    };
    // Phones often list a folder in name order already.
    if (!std::ranges::is_sorted(order, less)) {
        std::ranges::stable_sort(order, less);
    }
    if (shown) {
        shown->assign(entries.size(), Shown{});
    }

    // Places whose roots this folder's entries could be: their identifiers are never stored.
    std::vector<std::string_view> placeNames;
    for (const DevicePlace& place : places) {
        if (const auto parts = split(place.path); parts && text::equivalent(parts->first, folder)) {
            placeNames.push_back(parts->second);
        }
    }

    // A folder listed as it was, entry for entry and spelt alike, each with its identifier, keeps its cached
    // listing as it is.
    if (previous && placeNames.empty() && before.size() == entries.size() &&
        std::ranges::equal(order, before, [&](std::uint32_t index, const Stored& stored) {
            const Entry& entry = entries[index];
            return !stored.id.empty() && stored.entry.name == entry.name &&
                   stored.entry.isFolder == entry.isFolder && stored.entry.size == entry.size &&
                   stored.entry.modified == entry.modified;
        })) {
        if (shown) {
            for (std::size_t at = 0; at < order.size(); ++at) {
                (*shown)[order[at]] = Shown{before[at].id, before[at].entry.name};
            }
        }
        Listing listing;
        listing.stored_ = std::move(previous);
        folders_.emplace(std::string(folder), std::move(listing));
        return false;
    }
    const bool holding = folderHolds(folder);
    if (entries.size() > before.size()) {
        // A folder listed for the first time (or grown) brings an identifier for every new entry.
        changingPaths().reserve(paths_->size() + entries.size() - before.size());
    }

    // The new listing and the cached one are both in canonical order, so one walk through both finds what is
    // new, what differs and what is gone.
    bool changed = false;
    bool made = false; // an identifier
    Entries next;
    next.reserve(entries.size());
    std::vector<const Stored*> gone;
    std::size_t at = 0;
    const Entry* last = nullptr;
    std::string path;
    for (const std::uint32_t index : order) {
        const Entry& entry = entries[index];
        // Stable sorting keeps the first of equal names first; the others are not stored and are not news.
        if (last != nullptr && equivalent(last->name, entry.name)) {
            continue;
        }
        last = &entry;
        int relation = -1;
        while (at < before.size() && (relation = compare(before[at].entry.name, entry.name)) < 0) {
            gone.push_back(&before[at++]);
        }
        const Stored* match = at < before.size() && relation == 0 ? &before[at++] : nullptr;
        Stored stored{entry, match ? match->id : Text(), match ? match->path : Text()};
        if (match && match->entry.name == entry.name) {
            stored.entry.name = match->entry.name; // spelt alike: the text held already serves
        }
        const bool same = match && match->entry.isFolder == entry.isFolder &&
                          match->entry.size == entry.size && match->entry.modified == entry.modified &&
                          equivalent(match->entry.name, entry.name);
        changed = changed || !same;
        const bool placeRoot = std::ranges::any_of(
            placeNames, [&](std::string_view name) { return text::equivalent(name, entry.name); });
        Text id = stored.id;
        if (!same || (shown && (id.empty() || placeRoot))) {
            joinInto(path, folder, entry.name);
            if (!id.empty()) {
                // Known already.
            } else if (!holding || !nameHolds(entry.name)) {
                id = this->id(path);
            } else if (const auto loose = loose_->find(path); loose != loose_->end()) {
                // Made before the folder was listed.
                stored.id = id = loose->second;
                stored.path = loose->first;
                changingLoose().erase(stored.path);
            } else if (!placeRoot) {
                made = true;
                stored.id = id = Text(identifiers_->next());
                stored.path = Text(path);
                changingPaths().insert_or_assign(id, stored.path);
            }
            if (placeRoot) {
                id = *placeId(path);
            }
            if (!same && report) {
                report->updated.push_back(
                    Update{id, stored.path.empty() || stored.path != path ? Text(path) : stored.path, entry});
            }
        }
        if (shown) {
            (*shown)[index] = Shown{id, stored.entry.name};
        }
        next.push_back(std::move(stored));
    }
    for (; at < before.size(); ++at) {
        gone.push_back(&before[at]);
    }
    changed = changed || !gone.empty();
    for (const Stored* vanished : gone) {
        joinInto(path, folder, vanished->entry.name);
        std::optional<Text> id;
        if (!vanished->id.empty()) {
            id = vanished->id;
            forget(vanished->id);
        } else if (holding && nameHolds(vanished->entry.name)) {
            // Its path had no identifier: the listing held it.
        } else if (const Stored* elsewhere = storedFor(path); elsewhere && !elsewhere->id.empty()) {
            id = elsewhere->id;
        } else if (const auto loose = loose_->find(path); loose != loose_->end()) {
            id = loose->second;
        }
        if (id && report) {
            report->deleted.push_back(std::move(*id));
        }
        removeTree(path);
    }
    Listing listing;
    listing.stored_ = std::make_shared<Entries>(std::move(next));
    folders_.emplace(std::string(folder), std::move(listing));
    version_ += changed || made ? 1 : 0;
    return changed;
}

void DeviceIndex::forget(const Text& id) {
    if (paths_->contains(id)) {
        changingPaths().erase(id);
    }
}

void DeviceIndex::dropListing(Folders::iterator listing, std::string_view tree,
                              std::optional<std::string_view> spared) {
    // The entries of a listing lie below the tree it goes with, but for the root's, whose entries ("/x") do
    // not lie below "/" ("//"): their identifiers stay, loose, as do the spared ones.
    const bool below = text::isAtOrBelow(DevicePath::join(listing->first, "-"), tree);
    if (listing->second.stored_) {
        for (const Stored& stored : *listing->second.stored_) {
            if (stored.id.empty()) {
                continue;
            }
            if ((below || text::isAtOrBelow(stored.path, tree)) &&
                !(spared && text::isAtOrBelow(stored.path, *spared))) {
                forget(stored.id);
            } else {
                changingLoose().insert_or_assign(stored.path, stored.id);
            }
        }
    }
    folders_.erase(listing);
}

void DeviceIndex::removeTree(std::string_view path) {
    for (const auto it : atOrBelow(folders_, path)) {
        dropListing(it, path);
    }
    forgetIdentifiers(path);
}

void DeviceIndex::forgetIdentifiers(std::string_view tree, std::optional<std::string_view> spared) {
    const auto forgotten = [&](std::string_view path) {
        return !spared || !text::isAtOrBelow(path, *spared);
    };
    if (anyAtOrBelow(*loose_, tree)) {
        Loose& loose = changingLoose();
        for (const auto it : atOrBelow(loose, tree)) {
            if (forgotten(it->first)) {
                forget(it->second);
                loose.erase(it);
            }
        }
    }
    if (const Holder holder = holderOf(tree);
        holder.listing && forgotten(tree) && !(*holder.listing->stored_)[holder.position].id.empty()) {
        Stored& stored = changing(*holder.listing)[holder.position];
        forget(stored.id);
        stored.id = Text();
        stored.path = Text();
    }
}

void DeviceIndex::place(const Text& path, const Text& id) {
    const Holder holder = holderOf(path);
    if (holder.listing) {
        Stored& stored = changing(*holder.listing)[holder.position];
        if (!stored.id.empty() && stored.id != id) {
            forget(stored.id);
        }
        stored.id = id;
        stored.path = path;
    } else {
        Loose& loose = changingLoose();
        if (const auto known = loose.find(path); known != loose.end() && known->second != id) {
            forget(known->second);
            loose.erase(known);
        }
        loose.insert_or_assign(path, id);
    }
}

void DeviceIndex::store(const std::string& folder, Listing& listing, const Entry& entry) {
    Entries& entries = changing(listing);
    const std::size_t at = lowerBound(entries, entry.name);
    if (at < entries.size() && text::equivalent(entries[at].entry.name, entry.name)) {
        entries[at].entry = entry;
        return;
    }
    Stored stored{entry, Text(), Text()};
    if (folderHolds(folder) && nameHolds(entry.name) && !loose_->empty()) {
        const std::string path = DevicePath::join(folder, entry.name);
        if (const auto loose = loose_->find(path); loose != loose_->end()) {
            stored.id = loose->second;
            stored.path = loose->first;
            changingLoose().erase(stored.path);
        }
    }
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(stored));
}

void DeviceIndex::adoptLoose(Folders::iterator listing) {
    if (loose_->empty() || !listing->second.stored_ || !folderHolds(listing->first)) {
        return;
    }
    std::string path;
    for (std::size_t position = 0; position < listing->second.size(); ++position) {
        const Text& name = (*listing->second.stored_)[position].entry.name;
        if (!nameHolds(name)) {
            continue;
        }
        joinInto(path, listing->first, name);
        if (const auto loose = loose_->find(path); loose != loose_->end()) {
            Stored& stored = changing(listing->second)[position];
            stored.id = loose->second;
            stored.path = loose->first;
            changingLoose().erase(stored.path);
        }
    }
}

void DeviceIndex::evict(Listing& listing, std::size_t position) {
    Entries& entries = changing(listing);
    Stored leaving = std::move(entries[position]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(position));
    if (!leaving.id.empty()) {
        changingLoose().insert_or_assign(leaving.path, leaving.id);
    }
}

void DeviceIndex::moved(std::string_view from, std::string_view to) {
    ++version_;
    // What is still known at the new path is stale: the item moved there replaces it.
    const auto stale = [&](std::string_view path) { return !text::isAtOrBelow(path, from); };
    for (const auto it : atOrBelow(folders_, to)) {
        if (stale(it->first)) {
            dropListing(it, to, from);
        }
    }
    forgetIdentifiers(to, from);

    // Every identifier at or below the old path is taken up with its new path, and put back once the
    // listings and the cached entry have moved.
    const auto rekeyed = [&](std::string_view path) {
        return std::string(to) + std::string(path.substr(*text::restAfter(path, from)));
    };
    std::vector<std::pair<Text, Text>> carried; // new path, identifier
    const auto takeUp = [&](Stored& stored) {
        if (!stored.id.empty()) {
            carried.emplace_back(Text(rekeyed(stored.path)), std::move(stored.id));
            stored.id = Text();
            stored.path = Text();
        }
    };
    std::vector<std::pair<std::string, Listing>> listings;
    for (const auto it : atOrBelow(folders_, from)) {
        if (it->second.stored_) {
            for (Stored& stored : changing(it->second)) {
                if (stored.id.empty() || text::isAtOrBelow(stored.path, from)) {
                    takeUp(stored);
                } else {
                    // The root's entries do not lie below it: their identifiers keep their paths, loose.
                    changingLoose().insert_or_assign(stored.path, stored.id);
                    stored.id = Text();
                    stored.path = Text();
                }
            }
        }
        listings.emplace_back(rekeyed(it->first), std::move(it->second));
        folders_.erase(it);
    }
    if (anyAtOrBelow(*loose_, from)) {
        Loose& loose = changingLoose();
        for (const auto it : atOrBelow(loose, from)) {
            carried.emplace_back(Text(rekeyed(it->first)), it->second);
            loose.erase(it);
        }
    }
    if (const Holder holder = holderOf(from);
        holder.listing && !(*holder.listing->stored_)[holder.position].id.empty()) {
        takeUp(changing(*holder.listing)[holder.position]);
    }
    for (auto& [path, listing] : listings) {
        const auto [at, inserted] = folders_.insert_or_assign(std::move(path), std::move(listing));
        adoptLoose(at);
    }
    move(from, to);
    for (const auto& [path, id] : carried) {
        place(path, id);
        changingPaths().insert_or_assign(id, path);
    }
}

std::optional<Text> DeviceIndex::removed(std::string_view path) {
    ++version_;
    if (const auto parent = folders_.find(DevicePath::parent(path)); parent != folders_.end()) {
        if (const auto position = positionOf(parent->second.stored_.get(), DevicePath::lastComponent(path))) {
            evict(parent->second, *position);
        }
    }
    std::optional<Text> id;
    if (const Stored* stored = storedFor(path); stored && !stored->id.empty()) {
        id = stored->id;
    } else if (const auto loose = loose_->find(path); loose != loose_->end()) {
        id = loose->second;
    }
    removeTree(path);
    return id;
}

void DeviceIndex::added(const Entry& entry, std::string_view folder) {
    if (const auto listing = folders_.find(folder); listing != folders_.end()) {
        ++version_;
        store(listing->first, listing->second, entry);
    }
}

void DeviceIndex::move(std::string_view entryAt, std::string_view to) {
    const auto from = folders_.find(DevicePath::parent(entryAt));
    if (from == folders_.end()) {
        return;
    }
    const auto position = positionOf(from->second.stored_.get(), DevicePath::lastComponent(entryAt));
    if (!position) {
        return;
    }
    Entry moving = (*from->second.stored_)[*position].entry;
    evict(from->second, *position);
    moving.name = Text(DevicePath::lastComponent(to));
    if (const auto target = folders_.find(DevicePath::parent(to)); target != folders_.end()) {
        store(target->first, target->second, moving);
    }
}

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

bool operator==(const DeviceIndex& a, const DeviceIndex& b) {
    if (a.places != b.places || a.paths_->size() != b.paths_->size() ||
        a.folders_.size() != b.folders_.size()) {
        return false;
    }
    for (const auto& [id, path] : *a.paths_) {
        const auto other = b.paths_->find(id);
        if (other == b.paths_->end() || !text::equivalent(other->second, path)) {
            return false;
        }
    }
    return std::ranges::equal(a.folders_, b.folders_, [](const auto& x, const auto& y) {
        return text::equivalent(x.first, y.first) && x.second == y.second;
    });
}

} // namespace tovi::files
