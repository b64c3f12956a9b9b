// Recording listings and the changes made through the phone: what a folder's listing brings in and what it
// drops, and the moves, removals and additions of single entries.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <numeric>

namespace tovi::files {

namespace {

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

void joinInto(std::string& path, std::string_view folder, std::string_view name) {
    path.assign(folder);
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += name;
}

} // namespace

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

} // namespace tovi::files
