// Answers and names: attributes, entries, failures, and the paths they report.

#include "ToviFiles/Mount/ItemSnapshot.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"
#include "ToviFiles/Mount/Names.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Turns a date into the kernel's timespec, taking the date's count since the epoch as seconds. The
// fraction is taken above the floor, so nanoseconds never go negative: 1.25 gives 1 s and
// 250000000 ns, and -1.25 gives -2 s and 750000000 ns.
struct timespec timeOf(const std::optional<Date>& date) {
    double value = date ? date->time_since_epoch().count() : 0.0;
    // Dates that no time_t holds are clamped; a missing one is the start of 1970.
    constexpr double limit = 1e15;
    // NaN or infinity becomes 0 here, because std::clamp would pass a NaN through unchanged.
    if (!std::isfinite(value)) {
        value = 0;
    }
    value = std::clamp(value, -limit, limit);
    const double whole = std::floor(value);
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(whole);
    // Rounding of the fraction could reach 1e9, which is not a valid tv_nsec, so it is held at
    // 999999999.
    time.tv_nsec = std::min(static_cast<long>((value - whole) * 1e9), 999'999'999L);
    return time;
}

} // namespace

// The first character of the inside path is dropped so the join keeps the mountpoint, since
// joining an absolute path replaces what is on its left.
std::string MountHost::Engine::pathOf(Inode inode) const {
    const std::string inside = nodes.path(inode);
    return (options.mountpoint / inside.substr(1)).string();
}

std::string MountHost::Engine::pathOf(Inode parent, std::string_view name) const {
    return (std::filesystem::path(pathOf(parent)) / name).string();
}

// For callers that do not hold `namesMutex`; calling it with the lock already held would deadlock,
// as std::mutex is not recursive.
std::string MountHost::Engine::lockedPathOf(Inode inode) {
    std::lock_guard lock(namesMutex);
    return pathOf(inode);
}

std::string MountHost::Engine::lockedPathOf(Inode parent, std::string_view name) {
    std::lock_guard lock(namesMutex);
    return pathOf(parent, name);
}

std::optional<ItemIdentifier> MountHost::Engine::identifierOf(Inode inode) {
    std::lock_guard lock(namesMutex);
    const NodeTable::Node* node = nodes.find(inode);
    if (node == nullptr) {
        return std::nullopt;
    }
    return node->identifier;
}

ItemPointer MountHost::Engine::itemOf(Inode inode) {
    std::lock_guard lock(namesMutex);
    const NodeTable::Node* node = nodes.find(inode);
    return node == nullptr ? nullptr : node->item;
}

std::optional<ItemIdentifier> MountHost::Engine::folderFor(fuse_req_t request, Inode parent,
                                                           std::string_view name) {
    // A name the lookup rules refuse is answered with their errno before the folder is looked at.
    if (int refusal = refusalOfLookupName(name)) {
        refuse(request, refusal);
        return std::nullopt;
    }
    // On either refusal the request is already answered, so a caller given nothing must just
    // return.
    auto folder = identifierOf(parent);
    if (!folder) {
        refuse(request, ENOENT);
    }
    return folder;
}

std::optional<ItemIdentifier> MountHost::Engine::folderForNew(fuse_req_t request, Inode parent,
                                                              std::string_view name) {
    // The root is checked first, so a new entry there gets EPERM even when its name would also be
    // refused.
    if (parent == NodeTable::rootInode) {
        refuse(request, EPERM);
        return std::nullopt;
    }
    if (int refusal = refusalOfNewName(name)) {
        refuse(request, refusal);
        return std::nullopt;
    }
    return folderFor(request, parent, name);
}

void MountHost::Engine::fail(fuse_req_t request, std::exception_ptr error, std::string_view operation,
                             const std::string& path) {
    fail(request, Failure::of(error), operation, path);
}

void MountHost::Engine::fail(fuse_req_t request, const Failure& failure, std::string_view operation,
                             const std::string& path) {
    // A failure without a sentence is only answered with its errno, and nothing is reported.
    if (!failure.message.empty()) {
        options.report(options.name + ": " + std::string(operation) + " " + path + ": " + failure.message);
    }
    refuse(request, failure.error);
}

void MountHost::Engine::failOn(fuse_req_t request, std::exception_ptr error, std::string_view operation,
                               Inode inode) {
    fail(request, std::move(error), operation, lockedPathOf(inode));
}

void MountHost::Engine::refuse(fuse_req_t request, int error) {
    fuse_reply_err(request, error);
}

void MountHost::Engine::report(std::exception_ptr error, std::string_view operation, Inode inode) {
    // A null error means nothing failed and there is nothing to report.
    if (!error) {
        return;
    }
    const Failure failure = Failure::of(error);
    options.report(options.name + ": " + std::string(operation) + " " + lockedPathOf(inode) + ": " +
                   (failure.message.empty()
                        ? std::error_code(failure.error, std::generic_category()).message()
                        : failure.message));
}

struct stat MountHost::Engine::attributesOf(Inode inode, const ItemPointer& item) {
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_uid = owner;
    attributes.st_gid = group;
    attributes.st_blksize = maximumTransfer;
    // A null item is shown as a folder that can be read but not written.
    const ItemCapabilities capabilities = item ? item->capabilities() : ItemCapabilities::allowsReading;
    const bool writable = capabilities.contains(ItemCapabilities::allowsWriting);
    if (!item || isFolder(*item)) {
        attributes.st_mode = S_IFDIR | (writable ? 0755 : 0555);
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | (writable ? 0644 : 0444);
        attributes.st_nlink = 1;
        // A file being written shows its staging file's size; otherwise the extension's size is
        // used, with a missing or negative size counting as 0.
        const std::int64_t size =
            uploads.stagedSize(inode).value_or(std::max<std::int64_t>(item->documentSize().value_or(0), 0));
        attributes.st_size = size;
        // Blocks are 512-byte units, rounded up: 1000 bytes give 2.
        attributes.st_blocks = (size + 511) / 512;
    }
    const struct timespec modified = timeOf(item ? item->contentModificationDate() : std::nullopt);
    attributes.st_mtim = modified;
    // The only date used is the content modification date, so all three times take it.
    attributes.st_ctim = modified;
    attributes.st_atim = modified;
    return attributes;
}

void MountHost::Engine::replyEntry(fuse_req_t request, const ItemPointer& item) {
    fuse_entry_param entry{};
    {
        std::lock_guard lock(namesMutex);
        // The node is remembered under the lock, and the lock is released before replying, because
        // forget() below takes `namesMutex` itself.
        entry.ino = nodes.remember(item);
        entry.attr = attributesOf(entry.ino, item);
    }
    entry.attr_timeout = seconds(options.attributeTimeout);
    entry.entry_timeout = seconds(options.entryTimeout);
    // When the kernel does not take the entry, the lookup just counted is given back with
    // forget().
    if (fuse_reply_entry(request, &entry) != 0) {
        forget(entry.ino, 1);
    }
}

void MountHost::Engine::replyNoEntry(fuse_req_t request) {
    fuse_entry_param entry{};
    // Inode 0 is a negative entry, so the kernel keeps the name's absence for `negativeTimeout`.
    entry.ino = 0;
    entry.entry_timeout = seconds(options.negativeTimeout);
    fuse_reply_entry(request, &entry);
}

void MountHost::Engine::replyAttributes(fuse_req_t request, Inode inode, const ItemPointer& item) {
    struct stat attributes;
    {
        std::lock_guard lock(namesMutex);
        // attributesOf() reads the nodes and staging, so it runs under `namesMutex`. The lock is
        // released before the answer is sent.
        attributes = attributesOf(inode, item);
    }
    fuse_reply_attr(request, &attributes, seconds(options.attributeTimeout));
}

void MountHost::Engine::forget(Inode inode, std::uint64_t count) {
    std::lock_guard lock(namesMutex);
    nodes.forget(inode, count);
}

} // namespace tovi::fileprovider
