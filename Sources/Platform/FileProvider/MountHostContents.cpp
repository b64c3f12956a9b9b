// File contents: opening, reading, writing, uploading, truncating, creating files, thumbnails.

#include "Platform/FileProvider/ItemSnapshot.hpp"
#include "Platform/FileProvider/MountHostEngine.hpp"
#include "Platform/FileProvider/Names.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <linux/xattr.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Attribute names with this prefix ask for a square thumbnail. The decimal number after the prefix
// is the edge in pixels.
constexpr std::string_view thumbnailAttribute = "user.tovi.thumbnail.";
constexpr int largestThumbnail = 65535;

// Wraps an errno value as an exception_ptr, for callbacks that report failures as exception
// pointers instead of by throwing.
std::exception_ptr systemError(int error, const char* what) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
}

// Throws system_error with errno when the cached file cannot be opened.
process::UniqueFd openForReading(const std::filesystem::path& file) {
    process::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        throw std::system_error(errno, std::generic_category(), "open cached contents");
    }
    return descriptor;
}

// Copies all of `source` into `target` from their starts.
void copyContents(int source, int target) {
    // The offsets are passed explicitly, so neither descriptor's file position is used or moved.
    off_t in = 0;
    off_t out = 0;
    for (;;) {
        // This copies up to 1 GiB per call, and 0 means the source is exhausted. EXDEV, ENOSYS and
        // EOPNOTSUPP fall through to the pread/pwrite loop, which continues from the offsets
        // already reached.
        const ssize_t copied = ::copy_file_range(source, &in, target, &out, 1 << 30, 0);
        if (copied == 0) {
            return;
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) {
                break;
            }
            throw std::system_error(errno, std::generic_category(), "copy contents");
        }
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::pread(source, buffer.data(), buffer.size(), in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "copy contents");
        }
        if (got == 0) {
            return;
        }
        // pwrite may write less than asked, so the loop continues until the whole chunk is in.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::pwrite(target, buffer.data() + done, static_cast<std::size_t>(got - done), out);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                throw std::system_error(errno, std::generic_category(), "copy contents");
            }
            done += put;
            out += put;
        }
        in += got;
    }
}

Date now() {
    return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
}

// Returns the pixel size named by a thumbnail attribute. For example, "user.tovi.thumbnail.256"
// gives 256. An empty tail, trailing characters as in "12x", 0, or more than 65535 gives nullopt.
std::optional<int> thumbnailPixels(std::string_view name) {
    if (!name.starts_with(thumbnailAttribute)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(thumbnailAttribute.size());
    int pixels = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pixels);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pixels < 1 ||
        pixels > largestThumbnail) {
        return std::nullopt;
    }
    return pixels;
}

void onInterrupt(fuse_req_t request, void* token) {
    // The token registered in getxattr comes back as the pointer's value and is turned back into
    // the key of interruptible.
    static_cast<MountHost::Engine*>(fuse_req_userdata(request))
        ->interrupt(reinterpret_cast<std::uintptr_t>(token));
}

} // namespace

// Callers hold mutex while the staging file is made. The file is opened for both reading and
// writing, so reads and writes go through one descriptor.
std::shared_ptr<Staging> MountHost::Engine::makeStaging() {
    auto staging = std::make_shared<Staging>();
    staging->file = cache.makeStagingFile();
    staging->descriptor = process::UniqueFd(::open(staging->file.c_str(), O_RDWR | O_CLOEXEC));
    if (!staging->descriptor) {
        throw std::system_error(errno, std::generic_category(), "open staging file");
    }
    return staging;
}

// Callers hold mutex. The map entry is erased only if it still points at this staging, so a newer
// staging registered for the inode is left alone.
void MountHost::Engine::releaseStagingIfUnused(Inode inode, const std::shared_ptr<Staging>& staging) {
    // A staging file whose upload failed stays, so that the next flush tries again and nothing is lost.
    if (staging->handles > 0 || staging->uploading || staging->isDirty()) {
        return;
    }
    if (auto found = stagings.find(inode); found != stagings.end() && found->second == staging) {
        stagings.erase(found);
    }
    std::error_code ignored;
    std::filesystem::remove(staging->file, ignored);
}

// Returns how far a download has got, in progress units that readArriving compares with byte
// offsets. A finished success gives the maximum, so every need is met. A finished failure gives 0.
// While running, the count is reported only once the partial file is open as contents.
std::int64_t Download::arrived() const {
    if (finished) {
        return error ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    return contents && progress ? progress->completedUnitCount() : 0;
}

// Answers done with either a cached descriptor or a download (or an error), together with the
// item. The item comes from a fresh listing when there is one, and otherwise from the extension.
void MountHost::Engine::contentsOf(const ItemIdentifier& identifier, Contents done) {
    // The item first: its version says whether the cache or a download under way already has the bytes. A
    // fresh listing knows it as well as the extension would, so a file read again needs none of its time.
    ItemPointer known;
    {
        std::lock_guard lock(mutex);
        known = listings.fresh(identifier);
    }
    if (known) {
        contentsOfItem(identifier, known, std::move(done));
        return;
    }
    extension.item(identifier, [this, identifier, done = std::move(done), pending = outstanding.begin()](
                                   ItemPointer item, std::exception_ptr lookupError) mutable {
        // A lookup that reports neither an item nor an error is treated as noSuchItem.
        if (lookupError || !item) {
            done(nullptr, nullptr, nullptr,
                 lookupError ? lookupError : std::make_exception_ptr(Error::provider(Error::noSuchItem)));
            return;
        }
        contentsOfItem(identifier, item, std::move(done));
    });
}

void MountHost::Engine::contentsOfItem(const ItemIdentifier& identifier, const ItemPointer& item,
                                       Contents done) {
    const ItemVersion version = item->itemVersion();
    std::shared_ptr<const process::UniqueFd> cached;
    std::shared_ptr<Download> download;
    std::exception_ptr failure;
    bool starts = false;
    {
        std::lock_guard lock(mutex);
        // The node table gets the newer item before the cache is consulted, so attributes reflect
        // the version being read.
        nodes.update(item);
        // The cache is keyed by identifier and content version. A hit is opened and held, so the
        // file stays readable while it is in use.
        if (auto file = cache.find(identifier, version.contentVersion)) {
            try {
                cached = std::make_shared<const process::UniqueFd>(openForReading(*file));
                cache.hold(identifier, cached);
            } catch (...) {
                failure = std::current_exception();
            }
        } else {
            // Readers of the same identifier and version share one Download. Only the call that
            // creates the entry starts the fetch.
            auto& underWay = downloadsUnderWay[{identifier, version.contentVersion}];
            if (!underWay) {
                underWay = std::make_shared<Download>();
                underWay->identifier = identifier;
                underWay->version = version.contentVersion;
                starts = true;
            }
            download = underWay;
        }
    }
    if (starts) {
        // The fetch starts outside mutex. Its completion holds an outstanding token until
        // downloadFinished has run.
        auto progress = extension.fetchContents(
            identifier, version,
            [this, download, pending = outstanding.begin()](std::optional<std::filesystem::path> location,
                                                            ItemPointer fetched, std::exception_ptr error) {
                downloadFinished(download, std::move(location), std::move(fetched), error);
            });
        {
            std::lock_guard lock(mutex);
            // progress is set under mutex because downloadMoved and arrived read it under the same
            // lock.
            download->progress = progress;
        }
        // The observer holds only a weak pointer, so a finished and dropped download is not kept
        // alive by its progress.
        progress->setObserver([this, watched = std::weak_ptr<Download>(download)] {
            if (auto moving = watched.lock()) {
                downloadMoved(moving);
            }
        });
        // Whatever moved before the observer was there.
        downloadMoved(download);
    }
    // done runs outside the lock and does not wait for the download. Callers decide what to wait
    // for with whenDownload.
    done(cached, download, item, failure);
}

// Runs then once ready holds. The check is made under mutex. If it fails, the whole call is queued
// on the download's waiting list, and downloadMoved and downloadFinished run that list, so the
// check repeats on every move. then runs without the lock, on whichever thread made the download
// ready.
void MountHost::Engine::whenDownload(const std::shared_ptr<Download>& download,
                                     std::function<bool(const Download&)> ready, std::function<void()> then) {
    {
        std::lock_guard lock(mutex);
        if (!ready(*download)) {
            download->waiting.push_back(
                [this, download, ready, then] { whenDownload(download, ready, then); });
            return;
        }
    }
    then();
}

void MountHost::Engine::downloadMoved(const std::shared_ptr<Download>& download) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex);
        // Once the first units have arrived, the partial file at fileURL is opened and shared as
        // contents, so readers can start before the end.
        if (!download->contents && download->progress && download->progress->completedUnitCount() > 0) {
            if (auto file = download->progress->fileURL()) {
                process::UniqueFd descriptor(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
                if (descriptor) {
                    download->contents = std::make_shared<const process::UniqueFd>(std::move(descriptor));
                }
            }
        }
        // Waiters are taken under the lock and run after it, because each one calls whenDownload,
        // which takes mutex again.
        waiting.swap(download->waiting);
    }
    for (auto& waiter : waiting) {
        waiter();
    }
}

void MountHost::Engine::downloadFinished(const std::shared_ptr<Download>& download,
                                         std::optional<std::filesystem::path> location, ItemPointer fetched,
                                         std::exception_ptr error) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex);
        // A reported success with no file or no item is turned into EIO.
        if (!error && (!location || !fetched)) {
            error = systemError(EIO, "download");
        }
        if (!error) {
            try {
                // Readers that have the file open go on reading it where it now lies.
                const auto file = cache.adopt(download->identifier, fetched->itemVersion().contentVersion,
                                              *location, download->contents);
                // When no partial descriptor was open, the adopted cache file is opened and held
                // instead.
                if (!download->contents) {
                    download->contents = std::make_shared<const process::UniqueFd>(openForReading(file));
                    cache.hold(download->identifier, download->contents);
                }
                nodes.update(fetched);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // finished is set on failure too, so every readiness predicate is met and waiters see
        // error. The entry leaves downloadsUnderWay, so the next request for this version uses the
        // cache or starts a new fetch.
        download->finished = true;
        download->error = error;
        download->item = fetched;
        downloadsUnderWay.erase({download->identifier, download->version});
        waiting.swap(download->waiting);
    }
    // The file of a failed download is removed, and any error in removing it is ignored.
    if (error && location) {
        std::error_code ignored;
        std::filesystem::remove(*location, ignored);
    }
    for (auto& waiter : waiting) {
        waiter();
    }
}

// Like contentsOf, but it waits until a download has finished, so done always gets the complete
// file or the error.
void MountHost::Engine::wholeContents(const ItemIdentifier& identifier, WholeContents done) {
    contentsOf(identifier,
               [this, done](std::shared_ptr<const process::UniqueFd> cached,
                            std::shared_ptr<Download> download, ItemPointer item, std::exception_ptr error) {
                   if (!download) {
                       done(cached, item, error);
                       return;
                   }
                   whenDownload(
                       download, [](const Download& state) { return state.finished; },
                       [download, done] { done(download->contents, download->item, download->error); });
               });
}

void MountHost::Engine::openFile(Inode inode, const ItemIdentifier& identifier, int flags, Opened done) {
    // Any access mode other than read-only, including O_RDWR, goes through a staging file.
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncating = writable && (flags & O_TRUNC) != 0;
    try {
        std::unique_lock lock(mutex);
        auto handle = std::make_shared<FileHandle>();
        handle->inode = inode;
        handle->writable = writable;
        // A file being written is read and written where it is staged, so every handle sees the same bytes.
        if (auto found = stagings.find(inode); found != stagings.end()) {
            handle->staging = found->second;
            // Truncating an open staging empties the shared file for every handle and counts as
            // one write, so the next flush uploads the empty file.
            if (truncating) {
                if (::ftruncate(handle->staging->descriptor.get(), 0) != 0) {
                    const int error = errno;
                    lock.unlock();
                    done(nullptr, false, systemError(error, "truncate"));
                    return;
                }
                ++handle->staging->writes;
            }
        } else if (truncating) {
            // O_TRUNC with no staging needs no copy of the old contents, just an empty staging.
            handle->staging = makeStaging();
            const NodeTable::Node* node = nodes.find(inode);
            // Emptying a file that was not empty is a change to upload.
            if (node == nullptr || !node->item || node->item->documentSize().value_or(0) != 0) {
                ++handle->staging->writes;
            }
            stagings[inode] = handle->staging;
        }
        if (handle->staging) {
            // handles keeps the staging registered until the last release (see
            // releaseStagingIfUnused).
            ++handle->staging->handles;
            lock.unlock();
            // The kernel's pages follow every write to the staged file, so they stay valid.
            done(std::move(handle), true, nullptr);
            return;
        }
    } catch (...) {
        done(nullptr, false, std::current_exception());
        return;
    }
    // A read-only open with no staging reads the cached file or the download as it arrives.
    if (!writable) {
        // A reader starts as soon as the first bytes are there and reads the rest as it arrives.
        contentsOf(identifier, [this, inode, done](std::shared_ptr<const process::UniqueFd> cached,
                                                   std::shared_ptr<Download> download, ItemPointer item,
                                                   std::exception_ptr error) {
            if (error) {
                done(nullptr, false, error);
                return;
            }
            auto handle = std::make_shared<FileHandle>();
            handle->inode = inode;
            handle->contents = cached;
            handle->download = download;
            // Answers the open. It is run at once for a cached file, or once the download has its
            // first byte or has finished.
            const auto answer = [this, inode, handle, item, done] {
                std::exception_ptr failure;
                bool keepCache = false;
                {
                    std::lock_guard lock(mutex);
                    // A download that failed before its first byte fails the open.
                    if (handle->download && handle->download->finished) {
                        failure = handle->download->error;
                    }
                    NodeTable::Node* node = nodes.find(inode);
                    if (!failure && node != nullptr) {
                        // The kernel may keep its cached pages only when they were last filled at
                        // this same version. For example, a second open of an unchanged file gets
                        // true, while the first open after a change gets false.
                        keepCache = node->cachedPages == item->itemVersion();
                        node->cachedPages = item->itemVersion();
                    }
                }
                if (failure) {
                    done(nullptr, false, failure);
                } else {
                    done(handle, keepCache, nullptr);
                }
            };
            if (!download) {
                answer();
                return;
            }
            whenDownload(
                download, [](const Download& state) { return state.finished || state.arrived() > 0; },
                answer);
        });
        return;
    }
    // A writable open with no staging first copies the whole current file into a new staging, so
    // partial writes keep the rest of the bytes.
    wholeContents(identifier, [this, inode, done](std::shared_ptr<const process::UniqueFd> contents,
                                                  ItemPointer item, std::exception_ptr error) {
        if (error) {
            done(nullptr, false, error);
            return;
        }
        auto handle = std::make_shared<FileHandle>();
        handle->inode = inode;
        handle->writable = true;
        bool keepCache = false;
        try {
            std::shared_ptr<Staging> fresh;
            {
                std::lock_guard lock(mutex);
                fresh = makeStaging();
            }
            copyContents(contents->get(), fresh->descriptor.get());
            std::lock_guard lock(mutex);
            // Another open may have registered a staging while the copy ran. That one is used, and
            // this copy's file is deleted.
            auto [found, made] = stagings.try_emplace(inode, fresh);
            handle->staging = found->second;
            ++handle->staging->handles;
            if (!made) {
                std::error_code ignored;
                std::filesystem::remove(fresh->file, ignored);
            }
            if (NodeTable::Node* node = nodes.find(inode)) {
                keepCache = node->cachedPages == item->itemVersion();
                node->cachedPages = item->itemVersion();
            }
        } catch (...) {
            done(nullptr, false, std::current_exception());
            return;
        }
        done(std::move(handle), keepCache, nullptr);
    });
}

void MountHost::Engine::open(fuse_req_t request, Inode inode, fuse_file_info info) {
    auto identifier = identifierOf(inode);
    if (!identifier) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // info is copied into the callback because the answer may come later, from another thread.
    openFile(inode, *identifier, info.flags,
             [this, request, inode, info, pending = outstanding.begin()](
                 std::shared_ptr<FileHandle> handle, bool keepCache, std::exception_ptr error) mutable {
                 if (error) {
                     failOn(request, error, "open", inode);
                     return;
                 }
                 info.keep_cache = keepCache;
                 replyOpen(request, info, handle);
             });
}

// Returns whether the kernel took the handle. Handle numbers come from a counter under mutex. If
// the reply fails, for example after an interrupt, the handle is removed again and its staging
// reference released.
bool MountHost::Engine::replyOpen(fuse_req_t request, fuse_file_info& info,
                                  const std::shared_ptr<FileHandle>& handle) {
    {
        std::lock_guard lock(mutex);
        info.fh = nextHandle++;
        files.emplace(info.fh, handle);
    }
    if (fuse_reply_open(request, &info) == 0) {
        return true;
    }
    std::lock_guard lock(mutex);
    files.erase(info.fh);
    dropHandle(handle);
    return false;
}

// The handle is looked up by the number handed out in replyOpen. An unknown number gives null.
std::shared_ptr<FileHandle> MountHost::Engine::fileHandle(const fuse_file_info* info) {
    std::lock_guard lock(mutex);
    auto found = files.find(info->fh);
    return found == files.end() ? nullptr : found->second;
}

// Callers hold mutex, because the staging's counters and the stagings map change here.
void MountHost::Engine::dropHandle(const std::shared_ptr<FileHandle>& handle) {
    if (handle->staging) {
        --handle->staging->handles;
        releaseStagingIfUnused(handle->inode, handle->staging);
    }
}

namespace {

// Answers a read with bytes of a file: spliced when answered on the thread that serves the mount, copied
// otherwise (libfuse keeps a splice pipe per thread, which a thread of the extension would take with it).
void replyFrom(fuse_req_t request, int descriptor, std::size_t size, off_t offset, bool onLoop) {
    // With FUSE_BUF_FD_SEEK, libfuse reads at pos instead of at the descriptor's own position, so
    // handles sharing a descriptor do not disturb one another.
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = descriptor;
    buffer.buf[0].pos = offset;
    fuse_reply_data(request, &buffer, onLoop ? FUSE_BUF_SPLICE_MOVE : FUSE_BUF_NO_SPLICE);
}

} // namespace

// Bytes come from the staging first (it holds unuploaded writes), then from complete contents, and
// otherwise from a download still arriving. read is processed on the loop thread, so the first two
// are spliced.
void MountHost::Engine::read(fuse_req_t request, std::size_t size, off_t offset, fuse_file_info* info) {
    const auto handle = fileHandle(info);
    if (!handle) {
        fuse_reply_err(request, EBADF);
    } else if (handle->staging) {
        replyFrom(request, handle->staging->descriptor.get(), size, offset, true);
    } else if (handle->contents) {
        replyFrom(request, handle->contents->get(), size, offset, true);
    } else {
        readArriving(request, handle, size, offset);
    }
}

void MountHost::Engine::readArriving(fuse_req_t request, const std::shared_ptr<FileHandle>& handle,
                                     std::size_t size, off_t offset) {
    const std::shared_ptr<Download>& download = handle->download;
    // The read waits until the range's end has arrived. For example, offset 4096 and size 8192
    // need 12288 units.
    const auto needed = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
    whenDownload(
        download, [needed](const Download& state) { return state.finished || state.arrived() >= needed; },
        [this, request, handle, download, size, offset, pending = outstanding.begin()] {
            // Answered from the loop, even when the bytes came on a download's thread: there the answer is
            // spliced, and the download goes on receiving meanwhile.
            onLoop([this, request, handle, download, size, offset, pending] {
                std::exception_ptr error;
                std::shared_ptr<const process::UniqueFd> contents;
                {
                    std::lock_guard lock(mutex);
                    error = download->error;
                    contents = download->contents;
                }
                if (!error) {
                    // isLoopThread is false once the loop has stopped, when onLoop runs the work
                    // on the download's thread, so the data is copied instead of spliced.
                    replyFrom(request, contents->get(), size, offset, isLoopThread());
                    return;
                }
                failOn(request, error, "read", handle->inode);
            });
        });
}

void MountHost::Engine::write(fuse_req_t request, const char* bytes, std::size_t size, off_t offset,
                              fuse_file_info* info) {
    const auto handle = fileHandle(info);
    if (!handle || !handle->writable || !handle->staging) {
        fuse_reply_err(request, EBADF);
        return;
    }
    // Short writes continue from where they stopped. A write of 0 bytes is answered with EIO so
    // the loop cannot spin forever.
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(handle->staging->descriptor.get(), bytes + done, size - done,
                                     offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            fuse_reply_err(request, put < 0 ? errno : EIO);
            return;
        }
        done += static_cast<std::size_t>(put);
    }
    {
        std::lock_guard lock(mutex);
        // writes counts changes, not bytes. It is raised only after every byte is in the staging
        // file.
        ++handle->staging->writes;
    }
    fuse_reply_write(request, size);
}

// Sends a staging to the extension when it has unsent changes. writes counts changes,
// attemptedWrites records the count an upload started with, and uploadedWrites keeps the highest
// count that succeeded. done gets null for success, including when there was nothing to send.
void MountHost::Engine::upload(Inode inode, const std::shared_ptr<Staging>& staging,
                               std::function<void(std::exception_ptr)> done) {
    ItemPointer item;
    std::uint64_t writes;
    {
        std::lock_guard lock(mutex);
        if (!staging->isDirty()) {
            item = nullptr;
        } else if (staging->uploading) {
            staging->afterUpload.push_back([this, inode, staging, done] { upload(inode, staging, done); });
            return;
        } else if (const NodeTable::Node* node = nodes.find(inode); node != nullptr && node->item) {
            item = node->item;
            staging->uploading = true;
        } else {
            // A node with no item cannot be modified, so this fails with noSuchItem without
            // contacting the extension.
            done(std::make_exception_ptr(Error::provider(Error::noSuchItem)));
            return;
        }
        writes = staging->writes;
        staging->attemptedWrites = writes;
    }
    if (!item) {
        done(nullptr);
        return;
    }
    // Only the contents and the modification date change. The new bytes are read from the staging
    // file, and the snapshot carries the new time.
    auto changed = std::make_shared<ItemSnapshot>(*item);
    changed->modified = now();
    extension.modifyItem(
        changed, item->itemVersion(), ItemFields::contents | ItemFields::contentModificationDate,
        staging->file, ModifyItemOptions(),
        [this, inode, staging, writes, done, pending = outstanding.begin()](ItemPointer result, ItemFields,
                                                                            bool, std::exception_ptr error) {
            std::vector<std::function<void()>> after;
            {
                std::lock_guard lock(mutex);
                staging->uploading = false;
                if (!error && result) {
                    // max keeps the count from going back if an upload with fewer writes reports
                    // after one with more.
                    staging->uploadedWrites = std::max(staging->uploadedWrites, writes);
                    nodes.update(result);
                    listings.put(result);
                    // The cached download of the older version no longer matches the file, so it
                    // is dropped.
                    cache.forget(result->itemIdentifier());
                    if (NodeTable::Node* node = nodes.find(inode)) {
                        // The kernel's pages hold what was uploaded, unless more was written meanwhile.
                        node->cachedPages =
                            staging->isDirty() ? std::nullopt : std::optional(result->itemVersion());
                    }
                }
                // Queued uploads run after done, outside the lock. The staging is released first
                // if nothing still needs it.
                after = std::move(staging->afterUpload);
                releaseStagingIfUnused(inode, staging);
            }
            // A modification that reports neither a result nor an error is treated as noSuchItem.
            done(error || result ? error : std::make_exception_ptr(Error::provider(Error::noSuchItem)));
            for (auto& next : after) {
                next();
            }
        });
}

// Uploads the handle's staging and answers once the extension has the bytes. Handles that cannot
// write are answered with success at once.
void MountHost::Engine::flush(fuse_req_t request, Inode inode, fuse_file_info* info) {
    const auto handle = fileHandle(info);
    if (!handle || !handle->writable || !handle->staging) {
        fuse_reply_err(request, 0);
        return;
    }
    upload(inode, handle->staging,
           [this, request, inode, pending = outstanding.begin()](std::exception_ptr error) {
               if (error) {
                   failOn(request, error, "write", inode);
                   return;
               }
               fuse_reply_err(request, 0);
           });
}

void MountHost::Engine::release(fuse_req_t request, Inode inode, fuse_file_info* info) {
    std::shared_ptr<FileHandle> handle;
    {
        std::lock_guard lock(mutex);
        if (auto found = files.find(info->fh); found != files.end()) {
            handle = std::move(found->second);
            files.erase(found);
        }
    }
    // The handle is dropped under mutex. An upload happens only when this was the last handle and
    // some writes were never attempted by a flush.
    if (handle && handle->staging) {
        std::shared_ptr<Staging> staging = handle->staging;
        bool dirty;
        {
            std::lock_guard lock(mutex);
            dropHandle(handle);
            // Writes that no flush has tried to send (a failed flush keeps its bytes for the next one).
            dirty = staging->writes != staging->attemptedWrites && staging->handles == 0;
        }
        // Nobody is left to hear of a failure of this upload but the user.
        if (dirty) {
            // release does not wait for this upload, and its failure can only be reported, not
            // returned.
            upload(inode, staging, [this, inode](std::exception_ptr error) {
                const Failure failure = Failure::of(error);
                if (error) {
                    std::string path;
                    {
                        std::lock_guard lock(mutex);
                        path = pathOf(inode);
                    }
                    options.report(options.name + ": write " + path + ": " +
                                   (failure.message.empty()
                                        ? std::error_code(failure.error, std::generic_category()).message()
                                        : failure.message));
                }
            });
        }
    }
    // release is always answered with success, before any upload it started has finished.
    fuse_reply_err(request, 0);
}

void MountHost::Engine::setattr(fuse_req_t request, Inode inode, const struct stat& attributes, int toSet,
                                fuse_file_info*) {
    ItemPointer item;
    ItemIdentifier identifier;
    std::shared_ptr<Staging> staging;
    {
        std::lock_guard lock(mutex);
        const NodeTable::Node* node = nodes.find(inode);
        if (node == nullptr) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        item = node->item;
        identifier = node->identifier;
        if (auto found = stagings.find(inode); found != stagings.end()) {
            staging = found->second;
        }
    }
    // Without a size change, the request is answered with the current attributes.
    if ((toSet & FUSE_SET_ATTR_SIZE) == 0) {
        // Times, modes and owners are not kept on the phone; changing them is allowed and does nothing.
        if (item) {
            replyAttributes(request, inode, item);
        } else {
            getattr(request, inode);
        }
        return;
    }
    // Folders cannot be resized, and a node with no item is reported as missing.
    if (!item || isFolder(*item)) {
        fuse_reply_err(request, item ? EISDIR : ENOENT);
        return;
    }
    const off_t size = attributes.st_size;
    if (size < 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    if (staging) {
        // An open file: the new size is uploaded with its next flush.
        if (::ftruncate(staging->descriptor.get(), size) != 0) {
            fuse_reply_err(request, errno);
            return;
        }
        {
            std::lock_guard lock(mutex);
            ++staging->writes;
        }
        replyAttributes(request, inode, item);
        return;
    }
    // No file is open: the new contents are uploaded at once.
    auto pending = outstanding.begin();
    // Counts the truncation as a write, registers the staging if the inode has none, uploads it
    // and answers with the item's attributes. If a staging is already registered, that one stays
    // in the map, while staged is still uploaded.
    auto uploadStaged = [this, request, inode, pending](std::shared_ptr<Staging> staged) {
        {
            std::lock_guard lock(mutex);
            ++staged->writes;
            auto [found, made] = stagings.try_emplace(inode, staged);
            (void)made;
        }
        upload(inode, staged, [this, request, inode, staged, pending](std::exception_ptr error) {
            ItemPointer current;
            std::string path;
            {
                std::lock_guard lock(mutex);
                path = pathOf(inode);
                if (const NodeTable::Node* node = nodes.find(inode)) {
                    current = node->item;
                }
            }
            if (error || !current) {
                fail(request, error, "truncate", path);
                return;
            }
            replyAttributes(request, inode, current);
        });
    };
    // Truncating to zero needs no old bytes, only a new empty staging.
    if (size == 0) {
        std::shared_ptr<Staging> staged;
        {
            std::lock_guard lock(mutex);
            staged = makeStaging();
        }
        uploadStaged(staged);
        return;
    }
    // For any other size, the whole file is copied and then cut or extended by ftruncate, which
    // fills with zero bytes. For example, a 10-byte file set to 4 keeps its first 4 bytes, and set
    // to 20 it gains 10 zero bytes.
    wholeContents(identifier, [this, request, inode, size,
                               uploadStaged](std::shared_ptr<const process::UniqueFd> contents, ItemPointer,
                                             std::exception_ptr error) {
        std::shared_ptr<Staging> staged;
        try {
            if (error) {
                std::rethrow_exception(error);
            }
            {
                std::lock_guard lock(mutex);
                staged = makeStaging();
            }
            copyContents(contents->get(), staged->descriptor.get());
            if (::ftruncate(staged->descriptor.get(), size) != 0) {
                throw std::system_error(errno, std::generic_category(), "truncate");
            }
        } catch (...) {
            failOn(request, std::current_exception(), "truncate", inode);
            return;
        }
        uploadStaged(staged);
    });
}

// Creates a file on the extension and answers with its entry and an open handle. The folder's
// listing is refreshed first, so a name that already exists is opened instead of being made twice.
void MountHost::Engine::create(fuse_req_t request, Inode parent, std::string name, fuse_file_info info) {
    auto folder = folderForNew(request, parent, name);
    if (!folder) {
        return;
    }
    auto pending = outstanding.begin();
    // Answers with the entry and an open handle of a file that now exists.
    auto replyCreated = [this, request, info, pending](ItemPointer item, std::string path) mutable {
        Inode inode;
        {
            std::lock_guard lock(mutex);
            // The new item is remembered and put into the folder's listing, so lookups and a later
            // create of the same name find it.
            inode = nodes.remember(item);
            listings.put(item);
        }
        openFile(inode, item->itemIdentifier(), info.flags,
                 [this, request, info, inode, item, path, pending](std::shared_ptr<FileHandle> handle, bool,
                                                                   std::exception_ptr error) mutable {
                     if (error) {
                         // A failed open gives back the lookup that remember just took.
                         forget(inode, 1);
                         fail(request, error, "create", path);
                         return;
                     }
                     fuse_entry_param entry{};
                     entry.ino = inode;
                     {
                         std::lock_guard lock(mutex);
                         entry.attr = attributesOf(inode, item);
                     }
                     entry.attr_timeout = seconds(options.attributeTimeout);
                     entry.entry_timeout = seconds(options.entryTimeout);
                     // The file is new to the kernel, so it has no pages to keep.
                     info.keep_cache = false;
                     {
                         std::lock_guard lock(mutex);
                         info.fh = nextHandle++;
                         files.emplace(info.fh, handle);
                     }
                     // If the kernel did not take the reply, the handle, the lookup and the
                     // staging reference are all given back.
                     if (fuse_reply_create(request, &entry, &info) != 0) {
                         std::lock_guard lock(mutex);
                         files.erase(info.fh);
                         nodes.forget(inode, 1);
                         dropHandle(handle);
                     }
                 });
    };
    withFreshListing(*folder, [this, request, parent, folder = *folder, name = std::move(name), info,
                               replyCreated](std::exception_ptr listingError) mutable {
        std::string path;
        ItemPointer existing;
        {
            std::lock_guard lock(mutex);
            path = pathOf(parent, name);
            if (!listingError) {
                existing = listings.find(folder, name);
            }
        }
        if (listingError) {
            fail(request, listingError, "create", path);
            return;
        }
        if (existing) {
            // The name was there after all (the kernel's idea of it was out of date): open it, unless the
            // program wanted a new file.
            if ((info.flags & O_EXCL) != 0) {
                fuse_reply_err(request, EEXIST);
            } else {
                replyCreated(existing, path);
            }
            return;
        }
        // The new item is sent with its name, parent and date and no contents. Its type is plain
        // data.
        auto item = std::make_shared<ItemSnapshot>();
        item->parent = folder;
        item->name = name;
        item->type = ContentType::data();
        item->modified = now();
        // A new file is made empty on the phone at once; what is written to it follows at flush.
        extension.createItem(item,
                             ItemFields::filename | ItemFields::parentItemIdentifier |
                                 ItemFields::contentModificationDate,
                             std::nullopt, CreateItemOptions(),
                             [this, request, path, replyCreated](ItemPointer created, ItemFields, bool,
                                                                 std::exception_ptr error) mutable {
                                 if (error || !created) {
                                     fail(request, error, "create", path);
                                     return;
                                 }
                                 replyCreated(created, path);
                             });
    });
}

// Marks a pending thumbnail request as interrupted and cancels its progress if it exists yet. A
// token that is already gone, because the request has finished, is ignored.
void MountHost::Engine::interrupt(std::uint64_t token) {
    std::shared_ptr<Progress> progress;
    {
        std::lock_guard lock(mutex);
        auto found = interruptible.find(token);
        if (found == interruptible.end()) {
            return;
        }
        found->second.interrupted = true;
        progress = found->second.progress.lock();
    }
    if (progress) {
        progress->cancel();
    }
}

void MountHost::Engine::getxattr(fuse_req_t request, Inode inode, std::string name, std::size_t size) {
    const auto pixels = thumbnailPixels(name);
    // Thumbnails come only from an extension that is also Thumbnailing. Every other name, or any
    // other extension, gets ENODATA.
    auto* thumbnailing = dynamic_cast<Thumbnailing*>(&extension);
    if (!pixels || thumbnailing == nullptr) {
        fuse_reply_err(request, ENODATA);
        return;
    }
    ItemIdentifier identifier;
    std::uint64_t token;
    {
        std::lock_guard lock(mutex);
        const NodeTable::Node* node = nodes.find(inode);
        if (node == nullptr) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        // Folders, places and the root have no thumbnails.
        if (inode == NodeTable::rootInode || !node->item || isFolder(*node->item)) {
            fuse_reply_err(request, ENODATA);
            return;
        }
        identifier = node->identifier;
        // Each request gets its own token. It is registered before the interrupt function is set,
        // so an interrupt that arrives straight away finds the entry.
        token = nextInterruptible++;
        interruptible.emplace(token, Interruptible{});
    }
    fuse_req_interrupt_func(request, onInterrupt,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
    // The image is shared between the per-item callback and the completion. It stays empty if the
    // item gives no bytes.
    auto image = std::make_shared<std::optional<std::vector<std::byte>>>();
    auto progress = thumbnailing->fetchThumbnails(
        {identifier}, Size{double(*pixels), double(*pixels)},
        [image](const ItemIdentifier&, std::optional<std::vector<std::byte>> bytes, std::exception_ptr) {
            *image = std::move(bytes);
        },
        [this, request, token, size, image, pending = outstanding.begin()](std::exception_ptr) {
            bool interrupted;
            {
                std::lock_guard lock(mutex);
                // The entry is always present here, because only this completion erases it.
                interrupted = interruptible[token].interrupted;
                interruptible.erase(token);
            }
            if (interrupted) {
                fuse_reply_err(request, EINTR);
            } else if (!*image) {
                fuse_reply_err(request, ENODATA);
            } else if ((*image)->size() > XATTR_SIZE_MAX) {
                fuse_reply_err(request, E2BIG);
            } else if (size == 0) {
                fuse_reply_xattr(request, (*image)->size());
            } else if (size < (*image)->size()) {
                fuse_reply_err(request, ERANGE);
            } else {
                fuse_reply_buf(request, reinterpret_cast<const char*>((*image)->data()), (*image)->size());
            }
        });
    // An interrupt can arrive before progress was stored, and then interrupt could not cancel. It
    // is checked again here. If the completion has already run, the entry is gone and nothing is
    // cancelled.
    bool interrupted = false;
    {
        std::lock_guard lock(mutex);
        if (auto found = interruptible.find(token); found != interruptible.end()) {
            found->second.progress = progress;
            interrupted = found->second.interrupted;
        }
    }
    if (interrupted) {
        progress->cancel();
    }
}

} // namespace tovi::fileprovider
