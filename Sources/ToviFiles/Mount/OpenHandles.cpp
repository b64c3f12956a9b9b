/*
 * Numbers open files and folders for the kernel under one mutex. Both kinds draw from one counter
 * that starts at 1, so no number names both a file and a folder, and 0 is never used. Lookups
 * answer copies of the shared pointers, so whoever holds one keeps the handle alive across a
 * concurrent release.
 */
#include "ToviFiles/Mount/OpenHandles.hpp"

namespace tovi::fileprovider {

std::uint64_t OpenHandles::add(std::shared_ptr<FileHandle> handle) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = next_++;
    files_.emplace(number, std::move(handle));
    return number;
}

std::uint64_t OpenHandles::add(std::shared_ptr<const DirectoryHandle> handle) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = next_++;
    directories_.emplace(number, std::move(handle));
    return number;
}

std::shared_ptr<FileHandle> OpenHandles::file(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(number);
    return found == files_.end() ? nullptr : found->second;
}

std::shared_ptr<const DirectoryHandle> OpenHandles::directory(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto found = directories_.find(number);
    return found == directories_.end() ? nullptr : found->second;
}

// Moving out leaves the caller with the table's reference; an unknown number answers null.
std::shared_ptr<FileHandle> OpenHandles::takeFile(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(number);
    if (found == files_.end()) {
        return nullptr;
    }
    auto handle = std::move(found->second);
    files_.erase(found);
    return handle;
}

void OpenHandles::dropDirectory(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    directories_.erase(number);
}

} // namespace tovi::fileprovider
