#pragma once

#include "Platform/FileProvider/Extension.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviFiles/Mount/Downloads.hpp"
#include "ToviFiles/Mount/NodeTable.hpp"
#include "ToviFiles/Mount/Outstanding.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

// A file being written: the contents live in a staging file until they are uploaded. One per inode, shared
// by every handle that writes it, so that reads see what was written. Its counts are guarded by the lock of
// the Uploads that holds it; the file itself is read and written without it.
struct Staging {
    std::filesystem::path file;
    process::UniqueFd descriptor;
    std::uint64_t writes = 0;          // grows with every change of the contents
    std::uint64_t uploadedWrites = 0;  // the value of `writes` that the phone holds
    std::uint64_t attemptedWrites = 0; // the value of `writes` that the last upload tried to send
    int handles = 0;
    bool uploading = false;
    std::vector<std::function<void()>> afterUpload; // flushes that came while an upload ran

    bool isDirty() const { return writes != uploadedWrites; }
};

// The files being written, by inode, and their uploads: one upload of a file at a time, the flushes that come
// meanwhile sent after it. Called from any thread; one lock of its own guards the stagings and their counts,
// and is never held while calling the extension or the callbacks.
class Uploads final {
public:
    // `itemOf` answers what is known of an inode's item (null when nothing); `uploaded` hears of each item an
    // upload brought back, with whether more was written meanwhile. Both are called without this lock.
    using ItemOf = std::function<ItemPointer(Inode)>;
    using Uploaded = std::function<void(Inode, const ItemPointer& result, bool stillDirty)>;
    Uploads(ReplicatedExtension& extension, Outstanding& outstanding, Downloads& downloads, ItemOf itemOf,
            Uploaded uploaded);

    // The size of the inode's staged contents, when it has any.
    std::optional<off_t> stagedSize(Inode inode);
    std::shared_ptr<Staging> find(Inode inode);

    // A new staging file, not yet the inode's. Throws std::system_error when it cannot be opened.
    std::shared_ptr<Staging> make();
    // The same, holding a copy of the file `source` (read from its start). Throws std::system_error.
    std::shared_ptr<Staging> makeCopyOf(int source);

    // A handle opens the inode: the inode's staging, emptied when `truncating`; when it has none,
    // a new empty one if `truncating` (a change to upload unless `wasEmpty`), else null. Counts the handle on
    // the staging answered.
    // Throws std::system_error when the staging file cannot be emptied or made.
    std::shared_ptr<Staging> openStaged(Inode inode, bool truncating, bool wasEmpty);
    // A handle opens `fresh`, filled with the current contents, unless the inode has a staging by now; the
    // handle is counted on the one that stays.
    std::shared_ptr<Staging> openFilled(Inode inode, std::shared_ptr<Staging> fresh);
    // `staged` becomes the inode's staging, unless it has one, and holds one more change to upload.
    void adopt(Inode inode, const std::shared_ptr<Staging>& staged);
    // One more change to upload.
    void wrote(const std::shared_ptr<Staging>& staging);
    // A handle goes; answers whether writes remain that no upload tried to send and no handle is left to.
    bool close(Inode inode, const std::shared_ptr<Staging>& staging);

    // Uploads the staging file if it changed since its last upload; `done` gets the failure, if any.
    void upload(Inode inode, const std::shared_ptr<Staging>& staging,
                std::function<void(std::exception_ptr)> done);

private:
    void uploadDone(Inode inode, const std::shared_ptr<Staging>& staging, std::uint64_t writes,
                    const ItemPointer& result, std::exception_ptr error,
                    const std::function<void(std::exception_ptr)>& done);
    // Drops the staging of an inode that no handle and no upload uses any more.
    void releaseIfUnused(Inode inode, const std::shared_ptr<Staging>& staging); // under `mutex_`

    ReplicatedExtension& extension_;
    Outstanding& outstanding_;
    Downloads& downloads_;
    ItemOf itemOf_;
    Uploaded uploaded_;
    std::mutex mutex_;
    std::unordered_map<Inode, std::shared_ptr<Staging>> stagings_;
};

} // namespace tovi::fileprovider
