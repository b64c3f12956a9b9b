// Listings of folders and change passes: what the phone holds, taken into the index and answered as items.

#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviFiles/DeviceState.hpp"

#include <algorithm>

namespace tovi::files {

namespace {

using fileprovider::ItemIdentifier;

} // namespace

std::vector<DeviceState::ItemPointer> DeviceState::list(const ItemIdentifier& container) {
    std::vector<ItemPointer> items;
    if (container == ItemIdentifier::rootContainer()) {
        auto internalNames = folderNames(std::string(DevicePlace::internalRoot));
        auto removableNames = folderNames(std::string(DevicePlace::removableRoot));
        return onQueue([&] {
            std::vector<DevicePlace> places = DevicePlace::discover(internalNames, removableNames);
            const bool moved = places != index_.places;
            changing().places = std::move(places);
            // Listings of folders that now lie in no place (an ejected card) can never be reported again.
            std::vector<std::string> stranded;
            for (const auto& [folder, listing] : index_.folders()) {
                if (!inPlace(folder)) {
                    stranded.push_back(folder);
                }
            }
            for (const std::string& folder : stranded) {
                index_.removed(folder);
            }
            // Places found as they were change nothing worth writing again.
            if (moved || !stranded.empty()) {
                save();
            }
            for (const DevicePlace& place : index_.places) {
                items.push_back(Item::place(place));
            }
            return items;
        });
    }
    const std::string folder = onQueue([&] { return pathOf(container); });
    std::vector<DeviceFile> files = device_->list(folder);
    return onQueue([&] {
        const std::vector<DeviceIndex::Entry> entries = usableEntries(folder, files, index_.places);
        files = {}; // what the entries need of them they hold now
        if (!entries.empty() && !inPlace(folder)) {
            changing().record(folder, entries);
            throw FinderDeviceError::notFound();
        }
        const bool known = index_.folders().contains(folder);
        const std::size_t identifiers = index_.identifierCount();
        // One walk records the listing and finds (or makes) every entry's identifier.
        std::vector<DeviceIndex::Shown> shown;
        const bool changed = changing().record(folder, entries, shown);
        if (!entries.empty()) {
            items = Item::inFolder(index_.id(folder), entries, shown);
        }
        // A folder found as it was (no entry and no identifier new) changes nothing worth writing again: the
        // whole index is written with every save.
        if (!known || changed || index_.identifierCount() != identifiers) {
            save();
        }
        return items;
    });
}

std::optional<std::vector<std::string>> DeviceState::folderNames(const std::string& path) {
    std::vector<DeviceFile> files;
    try {
        files = device_->list(path);
    } catch (const FinderDeviceError& error) {
        if (error.kind() == FinderDeviceError::Kind::notFound ||
            error.kind() == FinderDeviceError::Kind::failed) {
            return std::nullopt;
        }
        throw;
    }
    std::vector<std::string> names;
    for (const DeviceFile& file : files) {
        if (file.kind == DeviceFile::Kind::folder) {
            names.push_back(file.name);
        }
    }
    return names;
}

std::vector<DeviceIndex::Entry> DeviceState::usableEntries(const std::string& folder,
                                                           const std::vector<DeviceFile>& files,
                                                           const std::vector<DevicePlace>& places) {
    // Whether a child is reachable depends on its name only when the name could be "data" or "obb" (below
    // "/sdcard/Android") or holds a "/"; for every other name it is what it is for any plain name.
    const bool reachable = DevicePlace::isReachable(DevicePath::join(folder, "-"));
    const std::size_t separator = folder.ends_with('/') ? 0 : 1;
    const auto plainChild = [&](const DeviceFile& file) {
        const std::string_view name = file.name;
        return name.size() != 3 && name.size() != 4 && name.find('/') == name.npos &&
               std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
               file.path.size() == folder.size() + separator + name.size() && file.path.starts_with(folder) &&
               file.path.ends_with(name);
    };
    // The places a plain child could be the root of: those the folder joins with their last name.
    std::vector<const DevicePlace*> placesHere;
    for (const DevicePlace& place : places) {
        const std::string_view path = place.path;
        if (text::equivalent(DevicePath::join(folder, path.substr(path.rfind('/') + 1)), path)) {
            placesHere.push_back(&place);
        }
    }
    std::vector<DeviceIndex::Entry> entries;
    entries.reserve(files.size());
    for (const DeviceFile& file : files) {
        const bool plain = plainChild(file);
        if (file.kind == DeviceFile::Kind::link ||
            !(plain ? reachable : DevicePlace::isReachable(file.path))) {
            continue;
        }
        const auto isRoot = [&](const DevicePlace& place) { return text::equivalent(place.path, file.path); };
        if (plain ? std::ranges::any_of(placesHere, [&](const DevicePlace* place) { return isRoot(*place); })
                  : std::ranges::any_of(places, isRoot)) {
            continue;
        }
        entries.push_back(entryOf(file));
    }
    return entries;
}

DeviceState::Changes DeviceState::changes(const std::optional<ItemIdentifier>& container) {
    const bool workingSet = !container.has_value();
    std::vector<std::string> folders;
    std::optional<std::string> newToken;
    if (container) {
        if (*container == ItemIdentifier::rootContainer()) {
            return Changes{{}, {}, onQueue([this] { return anchor_; })};
        }
        folders.push_back(onQueue([&] { return pathOf(*container); }));
    } else {
        std::optional<FinderDevice::Changes> answer;
        try {
            answer = device_->changes(onQueue([this] { return changesToken_; }));
        } catch (...) {
            // As if the device had named no folders: every known folder is listed again.
        }
        folders = onQueue([&] {
            std::vector<std::string> named;
            for (const auto& [folder, listing] : index_.folders()) {
                if (!answer || !answer->folders ||
                    std::ranges::any_of(*answer->folders, [&](const std::string& changed) {
                        return text::equivalent(changed, folder);
                    })) {
                    named.push_back(folder);
                }
            }
            return named;
        });
        if (answer) {
            newToken = answer->token;
        }
    }

    // The pass works on a copy that replaces the index only when the whole pass succeeds, so that a pass
    // that fails part-way loses no change: the next pass finds them again. The copy is this pass's own, so
    // it is read and changed here, between the listings, without a step on the queue.
    std::uint64_t revision = 0;
    DeviceIndex pass = onQueue([&] {
        revision = revision_;
        return index_;
    });
    std::vector<Listed> found;
    Changes result;
    for (const std::string& folder : folders) {
        if (workingSet && !pass.folders().contains(folder)) {
            continue; // removed with a vanished folder earlier in this pass
        }
        Listed listed{folder, std::nullopt, std::nullopt};
        if (const auto cached = pass.folders().find(folder); cached != pass.folders().end()) {
            listed.before = cached->second;
        }
        try {
            listed.files = device_->list(folder);
        } catch (const FinderDeviceError& error) {
            // A cached folder that is gone (an ejected card, a removed folder) is reported deleted instead of
            // failing every later pass.
            if (!workingSet || error.kind() != FinderDeviceError::Kind::notFound) {
                throw;
            }
        }
        applyListed(pass, listed, result);
        found.push_back(std::move(listed));
    }

    return onQueue([&] {
        if (revision_ == revision) {
            index_ = std::move(pass);
        } else {
            // Another operation changed the index while this pass listed: what the pass found is recorded
            // over the index as it is now, so that neither loses anything. A folder whose listing was
            // recorded meanwhile keeps that newer listing.
            DeviceIndex merged = index_;
            result = Changes{};
            for (const Listed& listed : found) {
                const auto now = merged.folders().find(listed.folder);
                const bool untouched =
                    now == merged.folders().end() ? !listed.before : listed.before == now->second;
                if (untouched) {
                    applyListed(merged, listed, result);
                }
            }
            index_ = std::move(merged);
        }
        ++revision_;
        if (workingSet && newToken) {
            changesToken_ = std::move(newToken);
        }
        if (!result.updated.empty() || !result.deleted.empty()) {
            ++changeCount_;
            anchor_ = std::to_string(changeCount_);
            save();
        }
        result.anchor = anchor_;
        return std::move(result);
    });
}

void DeviceState::applyListed(DeviceIndex& pass, const Listed& listed, Changes& result) {
    const auto inPassPlace = [&](const std::string& path) {
        return containing(pass.places, path) != nullptr;
    };
    if (!listed.files) {
        const bool placeRoot = std::ranges::any_of(pass.places, [&](const DevicePlace& place) {
            return text::equivalent(place.path, listed.folder);
        });
        std::optional<DeviceIndex::Text> id =
            placeRoot ? std::optional(pass.id(listed.folder)) : std::nullopt;
        if (auto stored = pass.removed(listed.folder)) {
            id = std::move(stored);
        }
        if (id) {
            result.deleted.emplace_back(*id);
        }
        return;
    }
    const DeviceIndex::Changes found =
        pass.record(listed.folder, usableEntries(listed.folder, *listed.files, pass.places));
    // The updates of one listing share their parent, whose place and identifier are looked up once.
    std::string parent;
    DeviceIndex::Text parentID;
    for (const DeviceIndex::Update& update : found.updated) {
        if (std::string updateParent = DevicePath::parent(update.path);
            parentID.empty() || updateParent != parent) {
            if (!inPassPlace(updateParent)) {
                throw FinderDeviceError::notFound();
            }
            parentID = pass.id(updateParent);
            parent = std::move(updateParent);
        }
        result.updated.push_back(std::make_shared<const Item>(update.id, parentID, update.entry));
    }
    for (const DeviceIndex::Text& id : found.deleted) {
        result.deleted.emplace_back(id);
    }
}

} // namespace tovi::files
