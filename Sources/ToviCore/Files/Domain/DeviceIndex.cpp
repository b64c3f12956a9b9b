// The index's identifiers and lookups. Recording listings and changes are in DeviceIndexChanges.cpp, the
// saved form in DeviceIndexJSON.cpp.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovi::files {

using Text = DeviceIndex::Text;

// The last "/" is the boundary: "/a" gives ("/", "a") and "/a/b" gives ("/a", "b"). A path with no
// "/" gives none. So does one whose folder ends in "/": for "/a//b" the folder is "/a/", and
// joining it back would not give the same path.
std::optional<std::pair<std::string_view, std::string_view>> DeviceIndex::split(std::string_view path) {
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

// The binary search relies on every listing being kept in text::compare order. The result is the
// first entry that does not order before `name`.
std::size_t DeviceIndex::lowerBound(const Entries& entries, std::string_view name) {
    const auto found = std::lower_bound(
        entries.begin(), entries.end(), name,
        [](const Stored& stored, std::string_view key) { return text::compare(stored.entry.name, key) < 0; });
    return static_cast<std::size_t>(found - entries.begin());
}

// Equivalent names have equal NFC forms and so compare equal. That makes the entry at the lower
// bound the only one that can match. A listing with no entry vector finds nothing.
std::optional<std::size_t> DeviceIndex::positionOf(const Entries* entries, std::string_view name) {
    if (entries == nullptr) {
        return std::nullopt;
    }
    const std::size_t at = lowerBound(*entries, name);
    if (at < entries->size() && text::equivalent((*entries)[at].entry.name, name)) {
        return at;
    }
    return std::nullopt;
}

// The sharesWith test runs first, so the canonical comparison runs only when it fails.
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
    // Listings that share one entry vector are equal without comparing their entries.
    if (a.stored_ == b.stored_) {
        return true;
    }
    return a.size() == b.size() &&
           std::ranges::equal(*a.stored_, *b.stored_,
                              [](const auto& x, const auto& y) { return x.entry == y.entry; });
}

// Starts with the default places and empty maps. The identifier source is held by pointer, so it
// must outlive the index.
DeviceIndex::DeviceIndex(core::IdentifierSource& identifiers)
    : places(DevicePlace::defaults()), identifiers_(&identifiers), loose_(std::make_shared<Loose>()),
      paths_(std::make_shared<Paths>()) {}

// Copy-on-write: every change to a listing's entries must go through here. A listing with no
// vector gets an empty one first.
DeviceIndex::Entries& DeviceIndex::changing(Listing& listing) {
    if (!listing.stored_) {
        listing.stored_ = std::make_shared<Entries>();
    } else if (listing.stored_.use_count() > 1) {
        // Shared with a copy (a snapshot being saved): that copy keeps what it has.
        listing.stored_ = std::make_shared<Entries>(*listing.stored_);
    }
    return *listing.stored_;
}

// The same copy-on-write rule holds for the loose map and the identifier map: change them only
// through these two methods, never through loose_ or paths_ directly.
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

// A listing holds a path only when split() accepts it, its folder has a cached listing, and that
// listing has an equivalent name. Otherwise the empty Holder sends callers to the loose map.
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
    // holderOf only looks things up, so casting away const here changes nothing.
    const Holder holder = const_cast<DeviceIndex*>(this)->holderOf(path);
    return holder.listing ? &(*holder.listing->stored_)[holder.position] : nullptr;
}

// Place roots are matched against `places` on every call instead of being stored, so their
// identifiers always follow the current catalogue.
std::optional<Text> DeviceIndex::placeId(std::string_view path) const {
    for (const DevicePlace& place : places) {
        if (text::equivalent(place.path, path)) {
            return Text(std::string(placePrefix) + place.id);
        }
    }
    return std::nullopt;
}

// For example, "place:x" answers the path of the place whose id is "x", if the catalogue has one.
// Any other identifier is looked up in the identifier map.
std::optional<std::string> DeviceIndex::path(std::string_view id) const {
    if (id.starts_with(placePrefix)) {
        const DevicePlace* place = withId(places, id.substr(placePrefix.size()));
        return place ? std::optional(place->path) : std::nullopt;
    }
    const auto found = paths_->find(id);
    return found == paths_->end() ? std::nullopt : std::optional(found->second.str());
}

// Lookup order is place root, then the entry of a cached listing, then the loose map. A new
// identifier is made only when all three miss. A listing entry with an empty identifier skips the
// loose map.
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

// Bumps the version so a saver can tell the index gained an identifier. The same stored path text
// keys the holder and fills the identifier map.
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

// Checking first means that forgetting an unknown identifier never copies a shared map.
void DeviceIndex::forget(const Text& id) {
    if (paths_->contains(id)) {
        changingPaths().erase(id);
    }
}

// Sizes are checked first as a cheap rejection. Identifiers are compared through the identifier
// map and the listings, not the loose map.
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
    // Both folder maps are in canonical order, so comparing them pair by pair compares folder
    // against folder.
    return std::ranges::equal(a.folders_, b.folders_, [](const auto& x, const auto& y) {
        return text::equivalent(x.first, y.first) && x.second == y.second;
    });
}

} // namespace tovi::files
