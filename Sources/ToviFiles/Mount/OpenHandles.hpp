#pragma once

#include "ToviFiles/Mount/Downloads.hpp"
#include "ToviFiles/Mount/FolderListings.hpp"
#include "ToviFiles/Mount/NodeTable.hpp"
#include "ToviFiles/Mount/Uploads.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

// What an open file reads from: a cached download, one that is still arriving (both read-only), or the
// inode's staging file. Not changed once handed to the kernel.
struct FileHandle {
    Inode inode = 0;
    std::shared_ptr<const process::UniqueFd> contents;
    std::shared_ptr<Download> download;
    std::shared_ptr<Staging> staging; // for handles of a file being written
    bool writable = false;
};

// An open folder: its listing as it was when it was opened (shared with the listing until that changes), read
// page by page.
struct DirectoryHandle {
    Inode inode = 0;
    Inode parent = 0;
    ItemIdentifier folder;
    std::shared_ptr<const FolderListings::Items> items;
};

// Open files and folders by the number the kernel holds for them. A release that never came (the mount went
// first) leaves its handle here, to go with the host. Called from any thread; one lock of its own.
class OpenHandles final {
public:
    // The number of a new handle, to go into the kernel's fuse_file_info.
    std::uint64_t add(std::shared_ptr<FileHandle> handle);
    std::uint64_t add(std::shared_ptr<const DirectoryHandle> handle);

    // Null when the number is not held.
    std::shared_ptr<FileHandle> file(std::uint64_t number);
    std::shared_ptr<const DirectoryHandle> directory(std::uint64_t number);

    // Forgets a handle; answers the file's, if it was held.
    std::shared_ptr<FileHandle> takeFile(std::uint64_t number);
    void dropDirectory(std::uint64_t number);

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<FileHandle>> files_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const DirectoryHandle>> directories_;
    std::uint64_t next_ = 1;
};

} // namespace tovi::fileprovider
