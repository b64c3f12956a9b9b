/*
 * Holds one domain's state and the plumbing its operations run on. The constructor takes the
 * queues, device, identifier source and clock from Setup, or makes defaults, and loads any saved
 * index from Application Support, then attaches an IndexSaver that snapshots the index. enqueue()
 * counts queued work so the destructor can wait for it before flushing saves. item() reads the
 * index in one queue step, asks the device outside the queue, then records the result in a second
 * step. providerError() maps device failures to file provider errors.
 */
#include "ToviFiles/DeviceState.hpp"

#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"
#include "ToviAdapters/Files/Locations.hpp"
#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <span>

namespace tovi::files {

namespace {

using fileprovider::Error;
using fileprovider::ItemIdentifier;

// text::droppingCharacters removes this many leading characters, so "tovi.abc" yields the
// fingerprint "abc".
constexpr std::size_t domainPrefixLength = 5; // "tovi."

Date systemNow() {
    // Fractional seconds since 1970, so sub-second precision reaches Date.
    const std::chrono::duration<double> since1970 = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnix(since1970.count());
}

std::optional<DeviceIndex> readIndex(const std::filesystem::path& path, core::IdentifierSource& identifiers) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file and an index whose JSON readJSON rejects are both treated as
    // having no saved index; other exceptions propagate.
    if (!in) {
        return std::nullopt;
    }
    // Read as it comes: a big index is never held twice, once as its text.
    const auto source = [&in](std::span<char> into) {
        in.read(into.data(), static_cast<std::streamsize>(into.size()));
        return static_cast<std::size_t>(in.gcount());
    };
    try {
        return DeviceIndex::readJSON(source, identifiers);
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
    // Must follow the transfers block so that a missing exchanges queue shares the resolved
    // transfers queue.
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
        // Errors are ignored here; if the folder is missing, readIndex finds no file and the state
        // starts empty.
        std::filesystem::create_directories(folder, ignored);
        std::string name = domainID_;
        // Slashes would make nested paths, so "tovi.a/b" is saved as "tovi.a_b.json".
        std::ranges::replace(name, '/', '_');
        saveURL_ = folder / (name + ".json");
        std::optional<DeviceIndex> saved = readIndex(*saveURL_, *identifiers_);
        if (saved) {
            index_ = std::move(*saved);
        }
        saver_ = std::make_unique<IndexSaver>(*saveURL_, *queue_, *transfers_,
                                              [this] { return index_.snapshot(); });
        if (saved) {
            // Tells the saver what the file already holds, so a save of the unchanged loaded index
            // writes nothing.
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
        // Counted before the work is queued, so the destructor cannot see zero while the work is
        // still waiting.
        ++pending_;
    }
    on.async([this, work = std::move(work)] {
        struct Count {
            DeviceState& state;
            // The count drops as this object is destroyed, including when work() throws, and the
            // last one out wakes the destructor.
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

DeviceIndex::Entry DeviceState::entryOf(const DeviceFile& file) {
    return DeviceIndex::Entry{file.name, file.kind == DeviceFile::Kind::folder, file.size,
                              file.modified.value_or(Date::unixEpoch())};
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
        // An identifier the index does not know is reported as a missing item.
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
    // The pointer points into index_.places and is good only until the places change; item()
    // copies it for that reason.
    return found == index_.places.end() ? nullptr : &*found;
}

DeviceState::ItemPointer DeviceState::item(const ItemIdentifier& identifier) {
    if (identifier == ItemIdentifier::rootContainer()) {
        return Item::root(displayName_);
    }
    std::optional<DevicePlace> place;
    // The path and the place are read in one queue step so that they agree with each other.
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
    // The device is asked outside queue(), so a slow answer holds up no index step.
    const DeviceFile file = device_->stat(path);
    // The index may have changed since the first step; makeItem checks the parent again.
    return onQueue([&] { return makeItem(path, entryOf(file)); });
}

DeviceState::ItemPointer DeviceState::makeItem(const std::string& path, const DeviceIndex::Entry& entry) {
    const std::string parent = DevicePath::parent(path);
    // The parent must still lie in a place, otherwise the item is reported as not found.
    if (!inPlace(parent)) {
        throw FinderDeviceError::notFound();
    }
    // Goes through changing() because assigning an identifier may add to the index; this also
    // bumps revision_.
    DeviceIndex::Text id = changing().id(path);
    return std::make_shared<const Item>(std::move(id), index_.id(parent), entry);
}

bool DeviceState::refusesRemoval(const std::string& path) const {
    const DevicePlace* place = containing(index_.places, path);
    return !place || text::equivalent(place->path, path) || DevicePlace::isProtected(path);
}

std::exception_ptr DeviceState::providerError(std::exception_ptr error) {
    // A null pointer passes through unchanged.
    if (!error) {
        return error;
    }
    try {
        // Rethrows only to look at the type; the original pointer is returned for anything that is
        // not a FinderDeviceError.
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
    // Reached for non-device errors and for any kind the switch does not return for.
    return error;
}

} // namespace tovi::files
