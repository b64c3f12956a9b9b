#pragma once

// The state of one domain (one phone) and the logic of every operation the system asks of it.
//
// For the host that builds on it:
// - Make it with DeviceState(domainID, displayName, setup); `setup` names the group container (which holds
//   "Bridge/files.sock"), Application Support (the index is saved to "<it>/Tovi Files/<domain, / as _>.json")
//   and the temporary directory; whatever it leaves out comes from Locations
//   (ToviAdapters/Files/Locations.hpp).
// - item, list, changes, create, modify and delete_ must run on queue() (the serial queue
//   "now.zentorvik.files"); they block it for their device exchanges and throw FinderDeviceError,
//   fileprovider::Error or platform errors. Hand any caught error to providerError() before it reaches the
//   system. save() and perform() may be called from any thread. transfers() is the concurrent queue
//   "now.zentorvik.files.transfers" for downloads and thumbnails, which call device() directly.
// - anchor(), index(), changeCount() and changesToken() are read on queue().
// - Destroying the state waits until the perform() work it queued on its own serial queue has run and the
//   saves are written (the last save included), so it must not be destroyed from that queue's own work.

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/Progress.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Ports/FinderDevice.hpp"
#include "ToviCore/Shared/Ports/IdentifierSource.hpp"
#include "ToviFiles/IndexSaver.hpp"
#include "ToviFiles/Item.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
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
    };

    // What the state stands on. Every member left empty takes its default.
    struct Setup {
        std::optional<std::filesystem::path> groupContainer;     // default: Locations::groupContainer
        std::optional<std::filesystem::path> applicationSupport; // default: Locations::applicationSupport
        std::optional<std::filesystem::path> temporaryDirectory; // default: Locations::temporaryDirectory
        std::shared_ptr<FinderDevice> device;                    // default: an AppBridgeFinderDevice
        dispatch::Queue* queue = nullptr;                        // default: a serial queue of its own
        dispatch::Queue* transfers = nullptr;                    // default: a concurrent queue of its own
        core::IdentifierSource* identifiers = nullptr;           // default: random UUIDs
        std::function<Date()> now;                               // default: the system clock
    };

    DeviceState(std::string domainID, std::string displayName);
    DeviceState(std::string domainID, std::string displayName, Setup setup);
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    dispatch::Queue& queue() const { return *queue_; }
    dispatch::Queue& transfers() const { return *transfers_; }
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
    // (IndexSaver). A save asked while another still waits on queue() is absorbed by it.
    void save();
    // Waits until every save asked so far is on disk (or has failed); never from work on queue() or
    // transfers().
    void waitUntilSaved();

    ItemPointer item(const ItemIdentifier& identifier);
    std::vector<ItemPointer> list(const ItemIdentifier& container);
    // `container` absent: the working set.
    Changes changes(const std::optional<ItemIdentifier>& container);
    ItemPointer create(const fileprovider::ItemProtocol& itemTemplate,
                       const std::optional<std::filesystem::path>& contents, bool mayExist);
    ItemPointer modify(const fileprovider::ItemProtocol& item, fileprovider::ItemFields fields,
                       const std::optional<std::filesystem::path>& contents);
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
    ItemPointer makeItem(const std::string& path, const DeviceIndex::Entry& entry);
    std::optional<std::vector<std::string>> folderNames(const std::string& path);
    std::vector<DeviceIndex::Entry> listing(const std::string& path);
    std::filesystem::path emptyFile();
    ItemPointer refreshed(const std::string& path);

    std::string pathOf(const ItemIdentifier& identifier) const;
    bool inPlace(const std::string& path) const;
    const DevicePlace* placeRootedAt(const std::string& path) const;
    // Puts work on queue(), counted until it has run, so that the destructor can wait for it.
    void enqueue(std::function<void()> work);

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
    std::atomic<std::int64_t> queued_{0};
    // Last, so that they go first: running work finishes while everything it uses is still there.
    std::unique_ptr<dispatch::ConcurrentQueue> ownTransfers_;
    std::unique_ptr<dispatch::SerialQueue> ownQueue_;
};

template <typename Completion, typename Work>
std::shared_ptr<fileprovider::Progress> DeviceState::perform(Completion completion, Work work) {
    auto progress = fileprovider::Progress::make(1);
    enqueue([this, progress, completion = std::move(completion), work = std::move(work)]() mutable {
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

} // namespace tovi::files
