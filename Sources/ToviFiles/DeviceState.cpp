#include "ToviFiles/DeviceState.hpp"

#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"
#include "ToviAdapters/Files/Locations.hpp"
#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>

namespace tovi::files {

namespace {

using fileprovider::ContentType;
using fileprovider::Error;
using fileprovider::ItemFields;
using fileprovider::ItemIdentifier;

constexpr std::size_t domainPrefixLength = 5; // "tovi."

DeviceIndex::Entry entryOf(const DeviceFile& file) {
    return DeviceIndex::Entry{file.name, file.kind == DeviceFile::Kind::folder, file.size,
                              file.modified.value_or(Date::unixEpoch())};
}

FinderDeviceError invalidName(const std::string& name) {
    return FinderDeviceError::failed("\u201C" + name + "\u201D isn't a valid name on the device.");
}

Date systemNow() {
    const std::chrono::duration<double> since1970 = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnix(since1970.count());
}

Date dateOf(const std::optional<fileprovider::Date>& date, const std::function<Date()>& now) {
    return date ? Date::fromUnix(date->time_since_epoch().count()) : now();
}

std::optional<DeviceIndex> readIndex(const std::filesystem::path& path, core::IdentifierSource& identifiers) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string json(std::istreambuf_iterator<char>(in), {});
    try {
        return DeviceIndex::fromJSON(json, identifiers);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

} // namespace

DeviceState::DeviceState(std::string domainID, std::string displayName)
    : DeviceState(std::move(domainID), std::move(displayName), Setup{}) {}

DeviceState::DeviceState(std::string domainID, std::string displayName, Setup setup)
    : domainID_(std::move(domainID)), displayName_(std::move(displayName)),
      identifiers_(setup.identifiers ? setup.identifiers : &core::IdentifierSource::random()),
      index_(*identifiers_), now_(setup.now ? std::move(setup.now) : systemNow), queue_(setup.queue),
      transfers_(setup.transfers), exchanges_(setup.exchanges) {
    if (!queue_) {
        ownQueue_ = std::make_unique<dispatch::SerialQueue>("now.zentorvik.files");
        queue_ = ownQueue_.get();
    }
    if (!transfers_) {
        ownTransfers_ = std::make_unique<dispatch::ConcurrentQueue>("now.zentorvik.files.transfers");
        transfers_ = ownTransfers_.get();
    }
    if (!exchanges_) {
        exchanges_ = transfers_;
    }
    device_ = setup.device;
    if (!device_) {
        const std::string fingerprint(text::droppingCharacters(domainID_, domainPrefixLength));
        auto bridge = std::make_shared<AppBridgeFinderDevice>(
            fingerprint, Locations::groupContainer(AppBridgeFinderDevice::appGroup, setup.groupContainer));
        if (setup.note) {
            bridge->setNote(std::move(setup.note));
        }
        device_ = std::move(bridge);
    }
    temporaryDirectory_ = setup.temporaryDirectory.value_or(Locations::temporaryDirectory());

    if (const auto support = Locations::applicationSupport(setup.applicationSupport)) {
        const std::filesystem::path folder = *support / "Tovi Files";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::string name = domainID_;
        std::ranges::replace(name, '/', '_');
        saveURL_ = folder / (name + ".json");
        std::optional<DeviceIndex> saved = readIndex(*saveURL_, *identifiers_);
        if (saved) {
            index_ = std::move(*saved);
        }
        saver_ = std::make_unique<IndexSaver>(*saveURL_, *queue_, *transfers_,
                                              [this] { return index_.snapshot(); });
        if (saved) {
            saver_->fileHolds(index_.snapshot());
        }
    }
}

DeviceState::~DeviceState() {
    // The last save queued (the principal class's invalidation) must reach the disk, also when work that was
    // still waiting queues it.
    if (ownQueue_ && !ownQueue_->isCurrent()) {
        std::unique_lock lock(pendingMutex_);
        pendingDone_.wait(lock, [this] { return pending_ == 0; });
        waitUntilSaved();
    }
}

void DeviceState::enqueue(dispatch::Queue& on, std::function<void()> work) {
    {
        std::lock_guard lock(pendingMutex_);
        ++pending_;
    }
    on.async([this, work = std::move(work)] {
        struct Count {
            DeviceState& state;
            ~Count() {
                std::lock_guard lock(state.pendingMutex_);
                if (--state.pending_ == 0) {
                    state.pendingDone_.notify_all();
                }
            }
        } count{*this};
        work();
    });
}

void DeviceState::save() {
    if (saver_) {
        saver_->save();
    }
}

void DeviceState::waitUntilSaved() {
    if (saver_) {
        saver_->waitUntilSaved();
    }
}

std::string DeviceState::pathOf(const ItemIdentifier& identifier) const {
    auto path = index_.path(identifier.rawValue);
    if (!path) {
        throw FinderDeviceError::notFound();
    }
    return std::move(*path);
}

bool DeviceState::inPlace(const std::string& path) const {
    return containing(index_.places, path) != nullptr;
}

const DevicePlace* DeviceState::placeRootedAt(const std::string& path) const {
    const auto found = std::ranges::find_if(
        index_.places, [&](const DevicePlace& place) { return text::equivalent(place.path, path); });
    return found == index_.places.end() ? nullptr : &*found;
}

DeviceState::ItemPointer DeviceState::item(const ItemIdentifier& identifier) {
    if (identifier == ItemIdentifier::rootContainer()) {
        return Item::root(displayName_);
    }
    std::optional<DevicePlace> place;
    const std::string path = onQueue([&] {
        std::string found = pathOf(identifier);
        if (const DevicePlace* rooted = placeRootedAt(found)) {
            place = *rooted;
        }
        return found;
    });
    if (place) {
        return Item::place(*place);
    }
    const DeviceFile file = device_->stat(path);
    return onQueue([&] { return makeItem(path, entryOf(file)); });
}

DeviceState::ItemPointer DeviceState::makeItem(const std::string& path, const DeviceIndex::Entry& entry) {
    const std::string parent = DevicePath::parent(path);
    if (!inPlace(parent)) {
        throw FinderDeviceError::notFound();
    }
    DeviceIndex::Text id = changing().id(path);
    return std::make_shared<const Item>(std::move(id), index_.id(parent), entry);
}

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

DeviceState::ItemPointer DeviceState::create(const fileprovider::ItemProtocol& itemTemplate,
                                             const std::optional<std::filesystem::path>& contents,
                                             bool mayExist) {
    const ItemIdentifier parentID = itemTemplate.parentItemIdentifier();
    if (parentID == ItemIdentifier::rootContainer()) {
        throw FinderDeviceError::notFound();
    }
    const std::string name = itemTemplate.filename().str();
    const std::string path = onQueue([&] {
        const std::string parent = pathOf(parentID);
        if (!DevicePath::isValidName(name)) {
            throw invalidName(name);
        }
        std::string joined = DevicePath::join(parent, name);
        if (!inPlace(joined)) {
            throw Error::provider(Error::noSuchItem);
        }
        // The fixed folders are never made by hand either, as they are never renamed into.
        if (DevicePlace::isProtected(joined)) {
            throw invalidName(name);
        }
        return joined;
    });
    bool exists = false;
    try {
        device_->stat(path);
        exists = true;
    } catch (...) {
        // Anything but an answer counts as nothing being there.
    }
    if (exists && !mayExist) {
        throw Error::provider(Error::filenameCollision);
    }

    const ContentType type = itemTemplate.contentType().value_or(ContentType::data());
    if (type.conforms(ContentType::folder())) {
        device_->makeFolder(path);
        return refreshed(path);
    }
    if (type.conforms(ContentType::symbolicLink()) || type.conforms(ContentType::aliasFile())) {
        throw Error::provider(Error::excludedFromSync);
    }
    const Date modified = dateOf(itemTemplate.contentModificationDate(), now_);
    if (contents) {
        device_->upload(*contents, path, modified);
    } else {
        const std::filesystem::path empty = emptyFile();
        struct Remove {
            const std::filesystem::path& path;
            ~Remove() {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        } remove{empty};
        device_->upload(empty, path, modified);
    }
    return refreshed(path);
}

std::filesystem::path DeviceState::emptyFile() {
    const std::filesystem::path path = temporaryDirectory_ / identifiers_->next();
    // A fresh name that nobody else may have put in place first, in a folder others may write to.
    if (!process::UniqueFd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))) {
        throw FinderDeviceError::failed("");
    }
    return path;
}

DeviceState::ItemPointer DeviceState::refreshed(const std::string& path) {
    const DeviceIndex::Entry entry = entryOf(device_->stat(path));
    return onQueue([&] { return recorded(path, entry); });
}

DeviceState::ItemPointer DeviceState::recorded(const std::string& path, const DeviceIndex::Entry& entry) {
    changing().added(entry, DevicePath::parent(path));
    save();
    return makeItem(path, entry);
}

// Two steps on queue(): one that checks the change and finds where the item goes before the phone is asked,
// one that records what the phone did.
DeviceState::ItemPointer DeviceState::modify(const fileprovider::ItemProtocol& item, ItemFields fields,
                                             const std::optional<std::filesystem::path>& contents,
                                             OntoFixedFolder ontoFixedFolder) {
    const ItemIdentifier identifier = item.itemIdentifier();
    if (identifier == ItemIdentifier::rootContainer()) {
        throw FinderDeviceError::notFound();
    }
    const bool moves = fields.intersects(ItemFields::filename | ItemFields::parentItemIdentifier);
    const ItemIdentifier parentID = item.parentItemIdentifier();
    const std::string name = item.filename().str();
    std::string path;
    std::string target;
    bool unchangeable = false;
    onQueue([&] {
        if (moves && ontoFixedFolder == OntoFixedFolder::noPermission) {
            refuseFixedTarget(identifier, parentID, name);
        }
        path = pathOf(identifier);
        unchangeable = DevicePlace::isProtected(path) || placeRootedAt(path) != nullptr;
        target = path;
        if (unchangeable || !moves) {
            return;
        }
        if (parentID == ItemIdentifier::rootContainer()) {
            throw FinderDeviceError::notFound();
        }
        std::string joined = DevicePath::join(pathOf(parentID), name);
        if (!DevicePath::isValidName(name) || !inPlace(joined) || DevicePlace::isProtected(joined)) {
            throw invalidName(name);
        }
        if (!text::equivalent(joined, path)) {
            target = std::move(joined);
        }
    });
    if (unchangeable) {
        return this->item(identifier);
    }
    if (target != path) {
        device_->move(path, target);
    }
    // Once the phone has moved the item the index follows, even when what comes after fails.
    std::optional<DeviceIndex::Entry> entry;
    std::exception_ptr failure;
    try {
        if (fields.contains(ItemFields::contents) && contents) {
            device_->upload(*contents, target, dateOf(item.contentModificationDate(), now_));
        }
        entry = entryOf(device_->stat(target));
    } catch (...) {
        failure = std::current_exception();
    }
    return onQueue([&] {
        if (target != path) {
            changing().moved(path, target);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        return recorded(target, *entry);
    });
}

void DeviceState::refuseFixedTarget(const ItemIdentifier& identifier, const ItemIdentifier& parentID,
                                    const std::string& name) const {
    const auto path = index_.path(identifier.rawValue);
    const auto parent = index_.path(parentID.rawValue);
    if (!path || !parent || parentID == ItemIdentifier::rootContainer()) {
        return;
    }
    const std::string target = DevicePath::join(*parent, name);
    if (DevicePlace::isProtected(target) && !text::equivalent(target, *path)) {
        throw Error::cocoa(Error::fileWriteNoPermission, "");
    }
}

void DeviceState::delete_(const ItemIdentifier& identifier) {
    if (identifier == ItemIdentifier::rootContainer()) {
        throw FinderDeviceError::notFound();
    }
    const std::string path = onQueue([&] {
        std::string found = pathOf(identifier);
        if (refusesRemoval(found)) {
            throw Error::provider(Error::deletionRejected);
        }
        return found;
    });
    device_->delete_(path);
    onQueue([&] {
        changing().removed(path);
        save();
    });
}

bool DeviceState::refusesRemoval(const std::string& path) const {
    const DevicePlace* place = containing(index_.places, path);
    return !place || text::equivalent(place->path, path) || DevicePlace::isProtected(path);
}

std::exception_ptr DeviceState::providerError(std::exception_ptr error) {
    if (!error) {
        return error;
    }
    try {
        std::rethrow_exception(error);
    } catch (const FinderDeviceError& failure) {
        switch (failure.kind()) {
        case FinderDeviceError::Kind::unreachable:
            return std::make_exception_ptr(Error::provider(Error::serverUnreachable));
        case FinderDeviceError::Kind::notFound:
            return std::make_exception_ptr(Error::provider(Error::noSuchItem));
        case FinderDeviceError::Kind::exists:
            return std::make_exception_ptr(Error::provider(Error::filenameCollision));
        case FinderDeviceError::Kind::failed:
            return std::make_exception_ptr(Error::cocoa(
                Error::fileWriteUnknown,
                failure.message().empty() ? "The device refused the change." : failure.message()));
        }
    } catch (...) {
    }
    return error;
}

} // namespace tovi::files
