// The changes the system asks for: new files and folders, renames, moves, new contents and removals.

#include "Platform/FileProvider/Error.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviFiles/DeviceState.hpp"

#include <algorithm>
#include <fcntl.h>

namespace tovi::files {

namespace {

using fileprovider::ContentType;
using fileprovider::Error;
using fileprovider::ItemFields;
using fileprovider::ItemIdentifier;

// Builds the failure shown for a name the device cannot take, with the name in curly quotes.
// create uses it for invalid names and protected targets. modify also uses it for targets that
// inPlace rejects.
FinderDeviceError invalidName(const std::string& name) {
    return FinderDeviceError::failed("\u201C" + name + "\u201D isn't a valid name on the device.");
}

// Passes the template's time-since-epoch count to Date::fromUnix. Without a date, the injected
// clock now_ supplies one, so every upload carries a modification time.
Date dateOf(const std::optional<fileprovider::Date>& date, const std::function<Date()>& now) {
    return date ? Date::fromUnix(date->time_since_epoch().count()) : now();
}

} // namespace

// Path checks read the index and run on the queue. The phone is asked off the queue. refreshed
// then stats the result and records it on the queue again, so the returned item reflects what the
// phone reports, not the template.
DeviceState::ItemPointer DeviceState::create(const fileprovider::ItemProtocol& itemTemplate,
                                             const std::optional<std::filesystem::path>& contents,
                                             bool mayExist) {
    const ItemIdentifier parentID = itemTemplate.parentItemIdentifier();
    // The root holds only places, so nothing is created directly in it; that is reported as not
    // found.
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
        // Here a joined path that inPlace rejects is reported as a missing item rather than as a
        // bad name.
        if (!inPlace(joined)) {
            throw Error::provider(Error::noSuchItem);
        }
        // The fixed folders are never made by hand either, as they are never renamed into.
        if (DevicePlace::isProtected(joined)) {
            throw invalidName(name);
        }
        return joined;
    });
    // stat throwing anything leaves exists false, so a failed probe lets creation go on, and
    // makeFolder or upload then reports its own failure.
    bool exists = false;
    try {
        device_->stat(path);
        exists = true;
    } catch (...) {
        // Anything but an answer counts as nothing being there.
    }
    // With mayExist set, an existing path goes through the same makeFolder or upload step as a new
    // one.
    if (exists && !mayExist) {
        throw Error::provider(Error::filenameCollision);
    }

    // A template without a content type is treated as data and uploaded as a file.
    const ContentType type = itemTemplate.contentType().value_or(ContentType::data());
    if (type.conforms(ContentType::folder())) {
        device_->makeFolder(path);
        return refreshed(path);
    }
    // Links and aliases are refused before anything reaches the phone.
    if (type.conforms(ContentType::symbolicLink()) || type.conforms(ContentType::aliasFile())) {
        throw Error::provider(Error::excludedFromSync);
    }
    const Date modified = dateOf(itemTemplate.contentModificationDate(), now_);
    if (contents) {
        device_->upload(*contents, path, modified);
    } else {
        // Without contents, a fresh empty local file is uploaded. The Remove guard deletes it when
        // this block ends, whether upload returns or throws, and ignores any removal error.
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

// The file is opened only to be created, then closed at once by UniqueFd; the path is all that is
// kept. O_EXCL fails on an existing name, O_NOFOLLOW refuses a link at that name, and 0600 keeps
// it to the owner.
std::filesystem::path DeviceState::emptyFile() {
    const std::filesystem::path path = temporaryDirectory_ / identifiers_->next();
    // A fresh name that nobody else may have put in place first, in a folder others may write to.
    if (!process::UniqueFd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))) {
        throw FinderDeviceError::failed("");
    }
    return path;
}

// The stat runs off the queue. If it throws, the index is left unchanged.
DeviceState::ItemPointer DeviceState::refreshed(const std::string& path) {
    const DeviceIndex::Entry entry = entryOf(device_->stat(path));
    return onQueue([&] { return recorded(path, entry); });
}

// Callers run this inside onQueue. It adds the entry to its parent's listing through changing(),
// writes the index, and builds the item from the same entry.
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
    // A rename and a move take the same path: either field makes the item's location be
    // recomputed.
    const bool moves = fields.intersects(ItemFields::filename | ItemFields::parentItemIdentifier);
    const ItemIdentifier parentID = item.parentItemIdentifier();
    const std::string name = item.filename().str();
    std::string path;
    std::string target;
    bool unchangeable = false;
    onQueue([&] {
        // This check comes before pathOf, so a move onto a protected place under another name
        // fails with fileWriteNoPermission even before the item's own path is checked.
        if (moves && ontoFixedFolder == OntoFixedFolder::noPermission) {
            refuseFixedTarget(identifier, parentID, name);
        }
        path = pathOf(identifier);
        // Protected places and place roots are never moved or rewritten. modify then answers with
        // the item as indexed, with no error and no call to the phone.
        unchangeable = DevicePlace::isProtected(path) || placeRootedAt(path) != nullptr;
        target = path;
        if (unchangeable || !moves) {
            return;
        }
        if (parentID == ItemIdentifier::rootContainer()) {
            throw FinderDeviceError::notFound();
        }
        std::string joined = DevicePath::join(pathOf(parentID), name);
        // In modify, an invalid name, a target that inPlace rejects and a protected target all
        // fail the same way, as an invalid name.
        if (!DevicePath::isValidName(name) || !inPlace(joined) || DevicePlace::isProtected(joined)) {
            throw invalidName(name);
        }
        // A target that text::equivalent counts as the current path leaves target equal to path,
        // so the phone is not asked to move.
        if (!text::equivalent(joined, path)) {
            target = std::move(joined);
        }
    });
    if (unchangeable) {
        return this->item(identifier);
    }
    // The move comes before the upload, so new contents are written at the new path.
    if (target != path) {
        device_->move(path, target);
    }
    // Once the phone has moved the item the index follows, even when what comes after fails.
    std::optional<DeviceIndex::Entry> entry;
    std::exception_ptr failure;
    try {
        // Contents are uploaded only when that field changed and a file was given. The stat runs
        // either way to refresh the entry.
        if (fields.contains(ItemFields::contents) && contents) {
            device_->upload(*contents, target, dateOf(item.contentModificationDate(), now_));
        }
        entry = entryOf(device_->stat(target));
    } catch (...) {
        failure = std::current_exception();
    }
    // The move is recorded before any failure is rethrown, so the index follows the phone's
    // layout. *entry is reached only when nothing was caught.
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

// Reads index_ directly, so it runs on the queue. An unknown item, an unknown parent or a root
// parent returns without throwing, leaving later checks to answer. An item already at the
// protected path keeps it.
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

// The path and refusesRemoval are checked on the queue before the phone is asked.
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
    // Only after the phone's delete returned is the path dropped from the index and the index
    // written; a failed delete leaves the index as it was.
    onQueue([&] {
        changing().removed(path);
        save();
    });
}

} // namespace tovi::files
