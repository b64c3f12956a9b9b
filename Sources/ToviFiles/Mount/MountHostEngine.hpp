#pragma once

// The inside of MountHost, shared by its source files only.
//
// One handler per FUSE operation (MountHostFolders.cpp: names and listings; MountHostChanges.cpp: new
// folders, renames, removals, change passes; MountHostContents.cpp: open files; MountHostAttributes.cpp:
// sizes and thumbnails). Handlers run on the session loop's threads, several at once, and answer their
// request where they finish: there when they need nothing of the extension, else in the completion of the
// extension's call, on whichever thread that runs. Every failed answer goes through fail() or refuse(), where
// its errno is decided (Failure::of for the extension's errors).
//
// Who owns what, and which lock guards it:
// - the names: `nodes` (the kernel's inodes and their lookups), `listings` (each folder's last listing),
//   the listings under way and the change anchor, under `namesMutex`;
// - `handles` (OpenHandles): the kernel's numbers of open files and folders, under its own lock;
// - `downloads` (Downloads): the content cache and the downloads that fill it, under its own lock;
// - `uploads` (Uploads): the files being written and their uploads, under its own lock;
// - `loop` (SessionLoop): the FUSE session, its thread and the work handed to it, under its own lock;
// - `thumbnails`: the thumbnail requests an interrupt may cancel, under `thumbnailsMutex`.
// Locks are taken one at a time, except that `namesMutex` may be held while a component takes its own; no
// lock is held while calling the extension, the kernel, or a completion.

#include "Platform/FileProvider/Error.hpp"
#include "ToviFiles/Mount/Downloads.hpp"
#include "ToviFiles/Mount/Failure.hpp"
#include "ToviFiles/Mount/FolderListings.hpp"
#include "ToviFiles/Mount/MountHost.hpp"
#include "ToviFiles/Mount/NodeTable.hpp"
#include "ToviFiles/Mount/OpenHandles.hpp"
#include "ToviFiles/Mount/Outstanding.hpp"
#include "ToviFiles/Mount/SessionLoop.hpp"
#include "ToviFiles/Mount/Uploads.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

// The largest read and write the kernel is offered.
constexpr unsigned maximumTransfer = 1024 * 1024;

struct MountHost::Engine {
    Engine(ReplicatedExtension& extension, Domain domain, MountOptions options);
    ~Engine();

    ReplicatedExtension& extension;
    Domain domain;
    MountOptions options;
    // Every file is the user's who runs the host.
    const uid_t owner = ::getuid();
    const gid_t group = ::getgid();
    Outstanding outstanding;

    std::mutex namesMutex;
    NodeTable nodes;
    FolderListings listings;
    using ListingWaiter = std::function<void(std::exception_ptr error)>;
    std::unordered_map<ItemIdentifier, std::vector<ListingWaiter>> listingsUnderWay;
    SyncAnchor anchor;
    std::mutex passMutex; // one change pass at a time

    OpenHandles handles;
    Downloads downloads;
    Uploads uploads;

    // Thumbnail requests that an interrupt may cancel, by a number given to the kernel with the request.
    struct Interruptible {
        std::weak_ptr<Progress> progress;
        bool interrupted = false;
    };
    std::mutex thumbnailsMutex;
    std::unordered_map<std::uint64_t, Interruptible> thumbnails;
    std::uint64_t nextThumbnail = 1;

    SessionLoop loop;

    // Handlers, one per operation (MountHost.cpp turns libfuse's calls into these).
    void lookup(fuse_req_t request, Inode parent, std::string name);
    void getattr(fuse_req_t request, Inode inode);
    void setattr(fuse_req_t request, Inode inode, const struct stat& attributes, int toSet);
    void opendir(fuse_req_t request, Inode inode, fuse_file_info info);
    void readdir(fuse_req_t request, std::size_t size, off_t offset, fuse_file_info* info, bool plus);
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
    void changePass();

    // Changes (MountHostChanges.cpp).
    void takeChanges(const std::vector<ItemPointer>& updated, const std::vector<ItemIdentifier>& deleted,
                     const SyncAnchor& reached);

    // Sizes and thumbnails (MountHostAttributes.cpp).
    void truncateClosed(fuse_req_t request, Inode inode, const ItemIdentifier& identifier, off_t size);
    void uploadTruncated(fuse_req_t request, Inode inode, const std::shared_ptr<Staging>& staged,
                         const std::shared_ptr<void>& pending);
    void replyThumbnail(fuse_req_t request, std::uint64_t token, std::size_t size,
                        const std::optional<std::vector<std::byte>>& image);

    // Answers (MountHostReplies.cpp).
    struct stat attributesOf(Inode inode, const ItemPointer& item); // under `namesMutex`
    void replyEntry(fuse_req_t request, const ItemPointer& item);
    void replyAttributes(fuse_req_t request, Inode inode, const ItemPointer& item);
    void replyNoEntry(fuse_req_t request);
    // A failure: reported with the path when it carries a sentence, answered with its errno.
    void fail(fuse_req_t request, std::exception_ptr error, std::string_view operation,
              const std::string& path);
    void fail(fuse_req_t request, const Failure& failure, std::string_view operation,
              const std::string& path);
    // The same, naming the path of `inode`.
    void failOn(fuse_req_t request, std::exception_ptr error, std::string_view operation, Inode inode);
    // A refusal that has nothing to tell the user.
    void refuse(fuse_req_t request, int error);
    // Reports a failure that no request is left to hear of.
    void report(std::exception_ptr error, std::string_view operation, Inode inode);

    // Names (MountHostReplies.cpp).
    std::string pathOf(Inode inode) const;                         // under `namesMutex`
    std::string pathOf(Inode parent, std::string_view name) const; // under `namesMutex`
    std::string lockedPathOf(Inode inode);
    std::string lockedPathOf(Inode parent, std::string_view name);
    std::optional<ItemIdentifier> identifierOf(Inode inode);
    ItemPointer itemOf(Inode inode);
    // The folder in which a name is looked up or removed; absent, with the request answered, when the name
    // can name nothing or the folder is not known.
    std::optional<ItemIdentifier> folderFor(fuse_req_t request, Inode parent, std::string_view name);
    // The same for a new entry, which the root (it holds the places alone) and names that are not fit for
    // a new entry never get.
    std::optional<ItemIdentifier> folderForNew(fuse_req_t request, Inode parent, std::string_view name);

    // Listings (MountHostFolders.cpp).
    // Lists a folder through its enumerator into `listings` (joining a listing already under way) and
    // calls `done` when the listing is held.
    void list(const ItemIdentifier& folder, ListingWaiter done);
    // Lists the folder first when its listing is not fresh.
    void withFreshListing(const ItemIdentifier& folder, ListingWaiter done);
    void listed(const ItemIdentifier& folder, std::vector<ItemPointer> items, std::exception_ptr error);

    // Contents (MountHostContents.cpp).
    // The contents of a file's current version: the cached download (`cached`), else the download of it that
    // is under way or starts now.
    using Contents =
        std::function<void(std::shared_ptr<const process::UniqueFd> cached,
                           std::shared_ptr<Download> download, ItemPointer item, std::exception_ptr)>;
    void contentsOf(const ItemIdentifier& identifier, Contents done);
    void contentsOfItem(const ItemIdentifier& identifier, const ItemPointer& item, const Contents& done);
    // The whole current contents of a file, once they are all there.
    using WholeContents = std::function<void(std::shared_ptr<const process::UniqueFd> contents,
                                             ItemPointer item, std::exception_ptr)>;
    void wholeContents(const ItemIdentifier& identifier, WholeContents done);
    // Opens a file for a handle: a writable one works on the inode's staging file (made from the current
    // contents unless the open truncates), a read-only one reads the cached download.
    using Opened =
        std::function<void(std::shared_ptr<FileHandle> handle, bool keepCache, std::exception_ptr error)>;
    void openFile(Inode inode, const ItemIdentifier& identifier, int flags, Opened done);
    void openForReading(Inode inode, const ItemIdentifier& identifier, Opened done);
    void openForWriting(Inode inode, const ItemIdentifier& identifier, Opened done);
    // Whether the kernel's pages of the inode hold `version`; they do from now on.
    bool keepsPages(Inode inode, const ItemVersion& version);
    // Answers a read of a download still arriving once its bytes are there.
    void readArriving(fuse_req_t request, const std::shared_ptr<FileHandle>& handle, std::size_t size,
                      off_t offset);
    // Hands a new handle to the kernel: its number goes into `info`. Answers false (and forgets the handle)
    // when the kernel did not take the answer.
    bool replyOpen(fuse_req_t request, fuse_file_info& info, const std::shared_ptr<FileHandle>& handle);
    // Drops a handle the kernel no longer holds; a writer's staging goes when nothing else uses it.
    void dropHandle(const std::shared_ptr<FileHandle>& handle);
    void uploaded(Inode inode, const ItemPointer& result, bool stillDirty);
    void createItem(fuse_req_t request, fuse_file_info info, const ItemIdentifier& folder,
                    const std::string& name, const std::string& path, const std::shared_ptr<void>& pending);
    void replyCreated(fuse_req_t request, fuse_file_info info, const ItemPointer& item,
                      const std::string& path, const std::shared_ptr<void>& pending);
};

// Seconds of a duration, as the kernel takes its time-outs.
inline double seconds(std::chrono::duration<double> duration) {
    return duration.count();
}

} // namespace tovi::fileprovider
