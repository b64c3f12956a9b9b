// The saved form of the index: snapshots, and the JSON written from them and read back.

#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Domain/SavedIndexReader.hpp"
#include "ToviCore/Files/Domain/SavedIndexWriter.hpp"

#include <algorithm>

namespace tovi::files {

namespace {

using Text = DeviceIndex::Text;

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
    return readJSON(
        [&json](std::span<char> into) {
            const std::size_t count = std::min(into.size(), json.size());
            std::copy_n(json.data(), count, into.data());
            json.remove_prefix(count);
            return count;
        },
        identifiers);
}

DeviceIndex DeviceIndex::readJSON(const JSONSource& source, core::IdentifierSource& identifiers) {
    DeviceIndex index(identifiers);
    // Identifiers are placed once every listing is there, as "ids" may come before "folders".
    std::vector<std::pair<Text, Text>> ids; // path, identifier
    SavedIndexReader::Handlers handlers;
    handlers.listing = [&index](std::string folder, std::vector<Entry> entries) {
        auto read = std::make_shared<Entries>();
        read->reserve(entries.size());
        for (Entry& entry : entries) {
            read->push_back(Stored{std::move(entry), Text(), Text()});
        }
        entries = {};
        // Of equivalent names, the first as read counts. The file holds them in order unless another program
        // wrote it.
        const auto less = [](const Stored& a, const Stored& b) {
            return text::compare(a.entry.name, b.entry.name) < 0;
        };
        if (!std::ranges::is_sorted(*read, less)) {
            std::ranges::stable_sort(*read, less);
        }
        read->erase(std::unique(read->begin(), read->end(),
                                [](const Stored& a, const Stored& b) {
                                    return text::equivalent(a.entry.name, b.entry.name);
                                }),
                    read->end());
        Listing listing;
        listing.stored_ = std::move(read);
        index.folders_.emplace(std::move(folder), std::move(listing));
    };
    handlers.identifier = [&ids](Text path, Text id) { ids.emplace_back(std::move(path), std::move(id)); };
    std::optional<std::vector<DevicePlace>> places = SavedIndexReader::read(source, handlers);

    index.paths_->reserve(ids.size());
    // A file lists the identifiers in the order of their paths, and each listing's entries in the order of
    // their names, so the entry after the one that took the last identifier is tried first.
    Holder last;
    std::string_view lastFolder;
    for (auto& [path, id] : ids) {
        // Of equivalent paths, the first as read counts, and an identifier names one path.
        const auto parts = split(path);
        Holder holder;
        if (parts && last.listing && parts->first == lastFolder && last.position + 1 < last.listing->size() &&
            (*last.listing->stored_)[last.position + 1].entry.name == parts->second) {
            holder = Holder{last.listing, last.position + 1};
        } else {
            holder = index.holderOf(path);
        }
        if (holder.listing) {
            Stored& stored = (*holder.listing->stored_)[holder.position];
            if (!stored.id.empty() || !index.paths_->emplace(id, path).second) {
                continue;
            }
            stored.id = std::move(id);
            stored.path = std::move(path);
            last = holder;
            lastFolder = parts->first; // a view of the path, which the entry keeps
        } else if (!index.loose_->contains(path) && index.paths_->emplace(id, path).second) {
            index.loose_->emplace(std::move(path), std::move(id));
        }
    }
    if (places) {
        index.places = std::move(*places);
    }
    return index;
}

} // namespace tovi::files
