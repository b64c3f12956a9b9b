#pragma once

// The inside of MountHost, shared by its source files only.

#define FUSE_USE_VERSION 314
#include "Platform/FileProvider/ContentCache.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "Platform/FileProvider/Failure.hpp"
#include "Platform/FileProvider/FolderListings.hpp"
#include "Platform/FileProvider/MountHost.hpp"
#include "Platform/FileProvider/NodeTable.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fuse_lowlevel.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

// A file being written: the contents live in a staging file until they are uploaded. One per inode, shared
// by every handle that writes it, so that reads see what was written.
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

// The download of one version of a file, shared by everyone who waits for it. What has arrived can be read
// while the rest comes: the extension names the destination on the download's progress and counts the bytes
// there. Guarded by the engine's mutex.
struct Download {
    ItemIdentifier identifier;
    std::string version;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<const process::UniqueFd> contents; // the destination, opened once bytes are in it
    bool finished = false;
    std::exception_ptr error;
    ItemPointer item;                           // as fetched, once finished
    std::vector<std::function<void()>> waiting; // to be told when it moves

    // Bytes that can be read now: all of them once it has finished well.
    std::int64_t arrived() const;
};

// What an open file reads from: a cached download, one that is still arriving (both read-only), or the
// inode's staging file.
struct FileHandle {
    Inode inode = 0;
    std::shared_ptr<const process::UniqueFd> contents;
    std::shared_ptr<Download> download;
    std::shared_ptr<Staging> staging; // for handles of a file being written
    bool writable = false;
};

struct DirectoryHandle {
    Inode inode = 0;
    Inode parent = 0;
    std::vector<ItemPointer> items;
};

// Counts the extension calls whose answers have not been sent yet, so that the host is not taken down under
// them.
class Outstanding final {
public:
    std::shared_ptr<void> begin();
    void waitUntilNone();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

struct MountHost::Engine {
    Engine(ReplicatedExtension& extension, Domain domain, MountOptions options);
    ~Engine();

    ReplicatedExtension& extension;
    Domain domain;
    MountOptions options;

    // Everything below is guarded by `mutex`; never held while calling the extension or the kernel.
    std::mutex mutex;
    NodeTable nodes;
    FolderListings listings;
    ContentCache cache;
    std::unordered_map<Inode, std::shared_ptr<Staging>> stagings;
    // Open files and folders by the number the kernel holds for them. A release that never came (the mount
    // went first) leaves its handle here, to go with the host.
    std::unordered_map<std::uint64_t, std::shared_ptr<FileHandle>> files;
    std::unordered_map<std::uint64_t, std::shared_ptr<DirectoryHandle>> directories;
    std::uint64_t nextHandle = 1;
    // Listings and downloads under way, with those waiting for them.
    using ListingWaiter = std::function<void(std::exception_ptr error)>;
    std::unordered_map<ItemIdentifier, std::vector<ListingWaiter>> listingsUnderWay;
    std::map<std::pair<ItemIdentifier, std::string>, std::shared_ptr<Download>> downloadsUnderWay;
    // Thumbnail requests that an interrupt may cancel, by a number given to the kernel with the request.
    struct Interruptible {
        std::weak_ptr<Progress> progress;
        bool interrupted = false;
    };
    std::unordered_map<std::uint64_t, Interruptible> interruptible;
    std::uint64_t nextInterruptible = 1;
    SyncAnchor anchor;

    Outstanding outstanding;

    fuse_session* session = nullptr;
    bool mounted = false;
    process::UniqueFd stopDescriptor;
    std::thread loop;
    // Work handed to the loop by other threads, chiefly answers of reads whose bytes arrived on a download's
    // thread: sent from the loop, they are spliced from the cached file, and the download goes on receiving
    // meanwhile. `wakeDescriptor` tells the loop that work is there.
    std::mutex loopMutex;
    std::vector<std::function<void()>> loopWork; // guarded by `loopMutex`
    bool loopServing = false;                    // guarded by `loopMutex`
    process::UniqueFd wakeDescriptor;
    std::mutex passMutex; // one change pass at a time

    // Requests.
    void lookup(fuse_req_t request, Inode parent, std::string name);
    void getattr(fuse_req_t request, Inode inode);
    void setattr(fuse_req_t request, Inode inode, const struct stat& attributes, int toSet,
                 fuse_file_info* info);
    void opendir(fuse_req_t request, Inode inode, fuse_file_info info);
    void readdir(fuse_req_t request, Inode inode, std::size_t size, off_t offset, fuse_file_info* info,
                 bool plus);
    void releasedir(fuse_req_t request, fuse_file_info* info);
    void open(fuse_req_t request, Inode inode, fuse_file_info info);
    void read(fuse_req_t request, std::size_t size, off_t offset, fuse_file_info* info);
    void write(fuse_req_t request, const char* bytes, std::size_t size, off_t offset, fuse_file_info* info);
    void flush(fuse_req_t request, Inode inode, fuse_file_info* info);
    void release(fuse_req_t request, Inode inode, fuse_file_info* info);
    void create(fuse_req_t request, Inode parent, std::string name, fuse_file_info info);
    void mkdir(fuse_req_t request, Inode parent, std::string name);
    void rename(fuse_req_t request, Inode parent, std::string name, Inode newParent, std::string newName,
                unsigned flags);
    void remove(fuse_req_t request, Inode parent, std::string name, bool folder);
    void getxattr(fuse_req_t request, Inode inode, std::string name, std::size_t size);
    void forget(Inode inode, std::uint64_t count);
    void interrupt(std::uint64_t token);

    // Helpers.
    struct stat attributesOf(Inode inode, const ItemPointer& item) const; // under `mutex`
    void replyEntry(fuse_req_t request, const ItemPointer& item);
    void replyAttributes(fuse_req_t request, Inode inode, const ItemPointer& item);
    void replyNoEntry(fuse_req_t request);
    void fail(fuse_req_t request, std::exception_ptr error, std::string_view operation,
              const std::string& path);
    void fail(fuse_req_t request, const Failure& failure, std::string_view operation,
              const std::string& path);
    // The same, naming the path of `inode`; takes `mutex` for it.
    void failOn(fuse_req_t request, std::exception_ptr error, std::string_view operation, Inode inode);
    std::string pathOf(Inode inode) const;                         // under `mutex`
    std::string pathOf(Inode parent, std::string_view name) const; // under `mutex`
    std::optional<ItemIdentifier> identifierOf(Inode inode);
    // The folder in which a name is looked up or removed; absent, with the request answered, when the name
    // can name nothing or the folder is not known.
    std::optional<ItemIdentifier> folderFor(fuse_req_t request, Inode parent, std::string_view name);
    // The same for a new entry, which the root (it holds the places alone) and names that are not fit for
    // a new entry never get.
    std::optional<ItemIdentifier> folderForNew(fuse_req_t request, Inode parent, std::string_view name);

    // Lists a folder through its enumerator into `listings` (joining a listing already under way) and
    // calls `done` when the listing is held.
    void list(const ItemIdentifier& folder, ListingWaiter done);
    // Lists the folder first when its listing is not fresh.
    void withFreshListing(const ItemIdentifier& folder, ListingWaiter done);
    // The contents of a file's current version: the cached download (`cached`), else the download of it that
    // is under way or starts now.
    using Contents =
        std::function<void(std::shared_ptr<const process::UniqueFd> cached,
                           std::shared_ptr<Download> download, ItemPointer item, std::exception_ptr)>;
    void contentsOf(const ItemIdentifier& identifier, Contents done);
    void contentsOfItem(const ItemIdentifier& identifier, const ItemPointer& item, Contents done);
    // The whole current contents of a file, once they are all there.
    using WholeContents = std::function<void(std::shared_ptr<const process::UniqueFd> contents,
                                             ItemPointer item, std::exception_ptr)>;
    void wholeContents(const ItemIdentifier& identifier, WholeContents done);
    // Runs `then` once `ready` holds for the download (at once when it does already).
    void whenDownload(const std::shared_ptr<Download>& download, std::function<bool(const Download&)> ready,
                      std::function<void()> then);
    // Tells those waiting for a download that it moved.
    void downloadMoved(const std::shared_ptr<Download>& download);
    void downloadFinished(const std::shared_ptr<Download>& download,
                          std::optional<std::filesystem::path> location, ItemPointer fetched,
                          std::exception_ptr error);
    // Answers a read of a download still arriving once its bytes are there.
    void readArriving(fuse_req_t request, const std::shared_ptr<FileHandle>& handle, std::size_t size,
                      off_t offset);
    // Opens a file for a handle: a writable one works on the inode's staging file (made from the current
    // contents unless the open truncates), a read-only one reads the cached download.
    using Opened =
        std::function<void(std::shared_ptr<FileHandle> handle, bool keepCache, std::exception_ptr error)>;
    void openFile(Inode inode, const ItemIdentifier& identifier, int flags, Opened done);
    // Uploads a staging file if it changed since its last upload; `done` gets the failure, if any.
    void upload(Inode inode, const std::shared_ptr<Staging>& staging,
                std::function<void(std::exception_ptr)> done);
    // Drops the staging of an inode that no handle and no upload uses any more.
    void releaseStagingIfUnused(Inode inode, const std::shared_ptr<Staging>& staging); // under `mutex`
    std::shared_ptr<Staging> makeStaging();                                            // under `mutex`
    // Hands a new handle to the kernel: its number goes into `info`. Answers false (and forgets the handle)
    // when the kernel did not take the answer.
    bool replyOpen(fuse_req_t request, fuse_file_info& info, const std::shared_ptr<FileHandle>& handle);
    std::shared_ptr<FileHandle> fileHandle(const fuse_file_info* info);
    // Drops a handle the kernel no longer holds; a writer's staging goes when nothing else uses it.
    void dropHandle(const std::shared_ptr<FileHandle>& handle); // under `mutex`

    void serve(std::function<void()> ended);
    // Runs `work` on the loop's thread: at once when called there, and on the calling thread when the loop
    // does not serve.
    void onLoop(std::function<void()> work);
    bool isLoopThread() const;
    void runLoopWork();
    void changePass();
};

// Seconds of a duration, as the kernel takes its time-outs.
inline double seconds(std::chrono::duration<double> duration) {
    return duration.count();
}

} // namespace tovi::fileprovider
