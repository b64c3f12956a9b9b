#pragma once

// The state of one domain (one phone) and the logic of every operation the system asks of it.
//
// For the host that builds on it:
// - Make it with DeviceState(domainID, displayName, setup); `setup` names the group container (which holds
//   "Bridge/files.sock"), Application Support (the index is saved to "<it>/Tovi Files/<domain, / as _>.json")
//   and the temporary directory; whatever it leaves out comes from Locations
//   (ToviAdapters/Files/Locations.hpp).
// - item, list, changes, create, modify and delete_ may run on any thread. Their device exchanges wait where
//   they are called; every read and change of the index is one step on queue() (the serial queue
//   "now.zentorvik.files"), so the index changes in the order those steps run and an exchange that hangs
//   holds up nobody else. They throw FinderDeviceError, fileprovider::Error or platform errors. Hand any
//   caught error to providerError() before it reaches the system.
// - perform() runs its work on exchanges() (by default transfers(), the concurrent queue
//   "now.zentorvik.files.transfers", which also carries downloads and thumbnails); save() and perform() may
//   be called from any thread. onQueue() runs a step on queue() and waits for it.
// - anchor(), index(), changeCount() and changesToken() are read on queue() (in an onQueue() step).
// - Destroying the state waits until the perform() work it queued has run and the saves are written (the
//   last save included), so it must not be destroyed from that work.

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Ports/FinderDevice.hpp"
#include "ToviCore/Shared/Ports/IdentifierSource.hpp"
#include "ToviFiles/IndexSaver.hpp"
#include "ToviFiles/Item.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tovi::dispatch {
class ConcurrentQueue;
class SerialQueue;
} // namespace tovi::dispatch

namespace tovi::files {

class DeviceState final {
public:
    using ItemIdentifier = fileprovider::ItemIdentifier;
    using ItemPointer = std::shared_ptr<const Item>;

    struct Changes {
        std::vector<ItemPointer> updated;
        std::vector<ItemIdentifier> deleted;
        fileprovider::SyncAnchor anchor; // as the pass left it
    };

    // What the state stands on. Every member left empty takes its default.
    struct Setup {
        std::optional<std::filesystem::path> groupContainer;     // default: Locations::groupContainer
        std::optional<std::filesystem::path> applicationSupport; // default: Locations::applicationSupport
        std::optional<std::filesystem::path> temporaryDirectory; // default: Locations::temporaryDirectory
        std::shared_ptr<FinderDevice> device;                    // default: an AppBridgeFinderDevice
        dispatch::Queue* queue = nullptr;                        // default: a serial queue of its own
        dispatch::Queue* transfers = nullptr;                    // default: a concurrent queue of its own
        // Where perform() runs work that waits for the phone. Default: transfers. A test that runs every
        // queue on one manual executor names `queue` itself, so that each operation runs in one piece.
        dispatch::Queue* exchanges = nullptr;
        // Where the default device tells of listing entries it leaves out.
        std::function<void(std::string)> note;
        core::IdentifierSource* identifiers = nullptr; // default: random UUIDs
        std::function<Date()> now;                     // default: the system clock
    };

    DeviceState(std::string domainID, std::string displayName);
    DeviceState(std::string domainID, std::string displayName, Setup setup);
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    dispatch::Queue& queue() const { return *queue_; }
    dispatch::Queue& transfers() const { return *transfers_; }
    dispatch::Queue& exchanges() const { return *exchanges_; }
    FinderDevice& device() const { return *device_; }
    const std::string& domainID() const { return domainID_; }
    const std::string& displayName() const { return displayName_; }
    const fileprovider::SyncAnchor& anchor() const { return anchor_; }
    const DeviceIndex& index() const { return index_; }
    std::int64_t changeCount() const { return changeCount_; }
    const std::optional<std::string>& changesToken() const { return changesToken_; }
    // Absent only when no Application Support directory is known; the index then lives in memory alone.
    const std::optional<std::filesystem::path>& saveURL() const { return saveURL_; }

    // Saves the index as it is when queue() next gets to it; the encoding and the write happen off queue()
    // (IndexSaver). A save asked while another still waits on queue() is absorbed by it, and one that finds
    // the index as the file holds it writes nothing.
    void save();
    // Waits until every save asked so far is on disk (or has failed); never from work on queue() or
    // transfers().
    void waitUntilSaved();

    // Runs `step` on queue() and answers its result or throws its error; runs it at once when called there.
    template <typename Step>
    std::invoke_result_t<Step&> onQueue(Step step);

    ItemPointer item(const ItemIdentifier& identifier);
    std::vector<ItemPointer> list(const ItemIdentifier& container);
    // `container` absent: the working set.
    Changes changes(const std::optional<ItemIdentifier>& container);
    ItemPointer create(const fileprovider::ItemProtocol& itemTemplate,
                       const std::optional<std::filesystem::path>& contents, bool mayExist);
    // How modify() answers a rename or move onto a fixed folder's name: as a name the phone does not take,
    // or, as the system is answered, as a refusal of permission before the phone is asked, so that programs
    // see it as such.
    enum class OntoFixedFolder { invalidName, noPermission };
    ItemPointer modify(const fileprovider::ItemProtocol& item, fileprovider::ItemFields fields,
                       const std::optional<std::filesystem::path>& contents,
                       OntoFixedFolder ontoFixedFolder = OntoFixedFolder::invalidName);
    void delete_(const ItemIdentifier& identifier);
    // Whether delete_ refuses the path without asking the phone: it lies in no place, is a place's root, or
    // is a fixed folder.
    bool refusesRemoval(const std::string& path) const;

    // Runs `work(state)` on queue() and hands its outcome to `completion`: (result, nullptr) or
    // (absent, mapped error) for work with a result, (nullptr) or (mapped error) for work without one. The
    // returned progress has one unit, completed on success.
    template <typename Completion, typename Work>
    std::shared_ptr<fileprovider::Progress> perform(Completion completion, Work work);

    // The error to hand to the system: device failures become file provider errors, everything else passes
    // unchanged.
    static std::exception_ptr providerError(std::exception_ptr error);

private:
    // What a change pass found in one folder: its files, or absent when the folder is gone; and the cached
    // listing the pass started from.
    struct Listed {
        std::string folder;
        std::optional<std::vector<DeviceFile>> files;
        std::optional<DeviceIndex::Listing> before;
    };

    // The entry the index keeps for a file the phone answered.
    static DeviceIndex::Entry entryOf(const DeviceFile& file);
    ItemPointer makeItem(const std::string& path, const DeviceIndex::Entry& entry);
    std::optional<std::vector<std::string>> folderNames(const std::string& path);
    // The entries of the files listed in a folder that the system is shown: files and folders that are
    // reachable and are no place's root. Of entries of one name, recording keeps the first.
    static std::vector<DeviceIndex::Entry> usableEntries(const std::string& folder,
                                                         const std::vector<DeviceFile>& files,
                                                         const std::vector<DevicePlace>& places);
    static void applyListed(DeviceIndex& pass, const Listed& listed, Changes& result);
    std::filesystem::path emptyFile();
    // Asks the phone for the file at `path` and records it.
    ItemPointer refreshed(const std::string& path);
    // Records the file at `path` in the index and answers its item; a step on queue().
    ItemPointer recorded(const std::string& path, const DeviceIndex::Entry& entry);
    // Throws the refusal of permission of a rename or move onto a fixed folder's name; a step on queue().
    void refuseFixedTarget(const ItemIdentifier& identifier, const ItemIdentifier& parentID,
                           const std::string& name) const;
    // The index, for a step on queue() that changes it.
    DeviceIndex& changing() {
        ++revision_;
        return index_;
    }

    std::string pathOf(const ItemIdentifier& identifier) const;
    bool inPlace(const std::string& path) const;
    const DevicePlace* placeRootedAt(const std::string& path) const;
    // Puts work on `on`, counted until it has run, so that the destructor can wait for it.
    void enqueue(dispatch::Queue& on, std::function<void()> work);

    std::shared_ptr<FinderDevice> device_;
    std::string domainID_;
    std::string displayName_;
    fileprovider::SyncAnchor anchor_ = "0";
    core::IdentifierSource* identifiers_;
    DeviceIndex index_;
    std::int64_t changeCount_ = 0;
    std::optional<std::string> changesToken_;
    std::optional<std::filesystem::path> saveURL_;
    std::unique_ptr<IndexSaver> saver_; // with a save file
    std::filesystem::path temporaryDirectory_;
    std::function<Date()> now_;
    dispatch::Queue* queue_;
    dispatch::Queue* transfers_;
    dispatch::Queue* exchanges_;
    // Grows with every step that may change index_, so that a change pass can tell whether the index moved
    // while it listed.
    std::uint64_t revision_ = 0;
    std::mutex pendingMutex_;
    std::condition_variable pendingDone_;
    std::int64_t pending_ = 0; // work queued by enqueue() and perform() that has not finished
    // Last, so that they go first: running work finishes while everything it uses is still there.
    std::unique_ptr<dispatch::ConcurrentQueue> ownTransfers_;
    std::unique_ptr<dispatch::SerialQueue> ownQueue_;
};

template <typename Completion, typename Work>
std::shared_ptr<fileprovider::Progress> DeviceState::perform(Completion completion, Work work) {
    auto progress = fileprovider::Progress::make(1);
    enqueue(*exchanges_,
            [this, progress, completion = std::move(completion), work = std::move(work)]() mutable {
                using Result = std::invoke_result_t<Work&, DeviceState&>;
                std::exception_ptr failure;
                if constexpr (std::is_void_v<Result>) {
                    try {
                        work(*this);
                        progress->setCompletedUnitCount(1);
                    } catch (...) {
                        failure = providerError(std::current_exception());
                    }
                    completion(failure);
                } else {
                    std::optional<Result> result;
                    try {
                        result.emplace(work(*this));
                        progress->setCompletedUnitCount(1);
                    } catch (...) {
                        failure = providerError(std::current_exception());
                    }
                    completion(std::move(result), failure);
                }
            });
    return progress;
}

template <typename Step>
std::invoke_result_t<Step&> DeviceState::onQueue(Step step) {
    if (queue_->isCurrent()) {
        return step();
    }
    std::packaged_task<std::invoke_result_t<Step&>()> task(std::move(step));
    auto result = task.get_future();
    queue_->async([&task] { task(); });
    return result.get();
}

} // namespace tovi::files
