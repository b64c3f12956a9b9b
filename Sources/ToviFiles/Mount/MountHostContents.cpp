// Open files: opening, reading, writing, flushing, releasing and creating them.

#include "ToviFiles/Mount/ItemSnapshot.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Answers a read with bytes of a file: spliced when answered on the thread that serves the mount, copied
// otherwise (libfuse keeps a splice pipe per thread, which a thread of the extension would take with it).
void replyFrom(fuse_req_t request, int descriptor, std::size_t size, off_t offset, bool onLoop) {
    // The reply is taken from the descriptor at position offset. When the file holds fewer bytes
    // past offset, the read is answered short.
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = descriptor;
    buffer.buf[0].pos = offset;
    fuse_reply_data(request, &buffer, onLoop ? FUSE_BUF_SPLICE_MOVE : FUSE_BUF_NO_SPLICE);
}

} // namespace

void MountHost::Engine::contentsOf(const ItemIdentifier& identifier, Contents done) {
    // The item first: its version says whether the cache or a download under way already has the bytes. A
    // fresh listing knows it as well as the extension would, so a file read again needs none of its time.
    ItemPointer known;
    {
        std::lock_guard lock(namesMutex);
        // This gives null when no fresh listing has the item, and the extension is asked instead.
        known = listings.fresh(identifier);
    }
    if (known) {
        contentsOfItem(identifier, known, done);
        return;
    }
    extension.item(identifier, [this, identifier, done = std::move(done), pending = outstanding.begin()](
                                   ItemPointer item, std::exception_ptr lookupError) {
        if (lookupError || !item) {
            // A lookup that returns no item and no error is turned into a noSuchItem error.
            done(nullptr, nullptr, nullptr,
                 lookupError ? lookupError : std::make_exception_ptr(Error::provider(Error::noSuchItem)));
            return;
        }
        contentsOfItem(identifier, item, done);
    });
}

// The node is updated before the contents are looked up, so later attributes follow the version
// being served. A failure from downloads is passed to done together with the item.
void MountHost::Engine::contentsOfItem(const ItemIdentifier& identifier, const ItemPointer& item,
                                       const Contents& done) {
    {
        std::lock_guard lock(namesMutex);
        nodes.update(item);
    }
    Downloads::Contents contents;
    try {
        contents = downloads.contentsOf(identifier, item->itemVersion());
    } catch (...) {
        done(nullptr, nullptr, item, std::current_exception());
        return;
    }
    done(contents.cached, contents.download, item, nullptr);
}

// Answers only with complete contents. A cached file or an error is answered at once. A download
// is waited on until it is finished, and its own contents, item and error are passed on.
void MountHost::Engine::wholeContents(const ItemIdentifier& identifier, WholeContents done) {
    contentsOf(identifier,
               [this, done](std::shared_ptr<const process::UniqueFd> cached,
                            std::shared_ptr<Download> download, ItemPointer item, std::exception_ptr error) {
                   if (!download) {
                       done(cached, item, error);
                       return;
                   }
                   downloads.when(
                       download, [](const Download& state) { return state.finished; },
                       [download, done] { done(download->contents, download->item, download->error); });
               });
}

// Returns true only when the kernel's pages already belong to this version. Otherwise the version
// is recorded and false is returned. For example, the first open of version v gives false and a
// second open of v gives true.
bool MountHost::Engine::keepsPages(Inode inode, const ItemVersion& version) {
    std::lock_guard lock(namesMutex);
    NodeTable::Node* node = nodes.find(inode);
    if (node == nullptr) {
        return false;
    }
    const bool kept = node->cachedPages && *node->cachedPages == version;
    if (!kept) {
        node->cachedPages = std::make_unique<const ItemVersion>(version);
    }
    return kept;
}

// Any access mode other than O_RDONLY is writable, and O_TRUNC counts only for a writable open. A
// missing document size counts as an empty file.
void MountHost::Engine::openFile(Inode inode, const ItemIdentifier& identifier, int flags, Opened done) {
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncating = writable && (flags & O_TRUNC) != 0;
    auto handle = std::make_shared<FileHandle>();
    handle->inode = inode;
    handle->writable = writable;
    try {
        bool wasEmpty = false;
        if (truncating) {
            std::lock_guard lock(namesMutex);
            const NodeTable::Node* node = nodes.find(inode);
            wasEmpty = node != nullptr && node->item && node->item->documentSize().value_or(0) == 0;
        }
        // A file being written is read and written where it is staged, so every handle sees the same bytes.
        handle->staging = uploads.openStaged(inode, truncating, wasEmpty);
    } catch (...) {
        done(nullptr, false, std::current_exception());
        return;
    }
    if (handle->staging) {
        // The kernel's pages follow every write to the staged file, so they stay valid.
        done(std::move(handle), true, nullptr);
    } else if (!writable) {
        // Without a staging, a reader streams from the download, while a writer gets a full copy
        // of the file to stage.
        openForReading(inode, identifier, std::move(done));
    } else {
        openForWriting(inode, identifier, std::move(done));
    }
}

// The answer waits until the download has finished or has at least one byte. Cached contents are
// answered at once.
void MountHost::Engine::openForReading(Inode inode, const ItemIdentifier& identifier, Opened done) {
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
        const auto answer = [this, inode, handle, item, done] {
            // A download that failed before its first byte fails the open.
            std::exception_ptr failure = handle->download ? downloads.state(handle->download).first : nullptr;
            if (failure) {
                done(nullptr, false, failure);
            } else {
                done(handle, keepsPages(inode, item->itemVersion()), nullptr);
            }
        };
        if (!download) {
            answer();
            return;
        }
        downloads.when(
            download, [](const Download& state) { return state.finished || state.arrived() > 0; }, answer);
    });
}

// The whole file is copied into a staging, so writes at any offset, and reads of the unchanged
// rest, are served locally.
void MountHost::Engine::openForWriting(Inode inode, const ItemIdentifier& identifier, Opened done) {
    wholeContents(identifier, [this, inode, done](std::shared_ptr<const process::UniqueFd> contents,
                                                  ItemPointer item, std::exception_ptr error) {
        if (error) {
            done(nullptr, false, error);
            return;
        }
        auto handle = std::make_shared<FileHandle>();
        handle->inode = inode;
        handle->writable = true;
        try {
            handle->staging = uploads.openFilled(inode, uploads.makeCopyOf(contents->get()));
        } catch (...) {
            done(nullptr, false, std::current_exception());
            return;
        }
        done(std::move(handle), keepsPages(inode, item->itemVersion()), nullptr);
    });
}

// info is captured by value, and the lambda is mutable so keep_cache can be set on that copy
// before replying.
void MountHost::Engine::open(fuse_req_t request, Inode inode, fuse_file_info info) {
    auto identifier = identifierOf(inode);
    if (!identifier) {
        refuse(request, ENOENT);
        return;
    }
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

// The handle is registered before the reply, so the returned fh is already valid. When the reply
// fails, the handle is taken back and its staging closed, and false is returned.
bool MountHost::Engine::replyOpen(fuse_req_t request, fuse_file_info& info,
                                  const std::shared_ptr<FileHandle>& handle) {
    info.fh = handles.add(handle);
    if (fuse_reply_open(request, &info) == 0) {
        return true;
    }
    handles.takeFile(info.fh);
    dropHandle(handle);
    return false;
}

// Only a staging needs closing. A handle opened for reading holds nothing here to release.
void MountHost::Engine::dropHandle(const std::shared_ptr<FileHandle>& handle) {
    if (handle->staging) {
        uploads.close(handle->inode, handle->staging);
    }
}

// Staged bytes come first, then cached ones. Anything else is a download still arriving.
void MountHost::Engine::read(fuse_req_t request, std::size_t size, off_t offset, fuse_file_info* info) {
    const auto handle = handles.file(info->fh);
    if (!handle) {
        refuse(request, EBADF);
    } else if (handle->staging) {
        replyFrom(request, handle->staging->descriptor.get(), size, offset, true);
    } else if (handle->contents) {
        replyFrom(request, handle->contents->get(), size, offset, true);
    } else {
        readArriving(request, handle, size, offset);
    }
}

// For example, offset 4096 with size 4096 waits until 8192 bytes have arrived, or until the
// download finishes. A finished download with fewer bytes gives a short read.
void MountHost::Engine::readArriving(fuse_req_t request, const std::shared_ptr<FileHandle>& handle,
                                     std::size_t size, off_t offset) {
    const std::shared_ptr<Download>& download = handle->download;
    const auto needed = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
    downloads.when(
        download, [needed](const Download& state) { return state.finished || state.arrived() >= needed; },
        [this, request, handle, download, size, offset, pending = outstanding.begin()] {
            // Answered from the loop, even when the bytes came on a download's thread: there the answer is
            // spliced, and the download goes on receiving meanwhile.
            loop.onLoop([this, request, handle, download, size, offset, pending] {
                // The state is read again on the loop, so an error that came meanwhile is still
                // reported.
                const auto [error, contents] = downloads.state(download);
                if (!error) {
                    replyFrom(request, contents->get(), size, offset, loop.isLoopThread());
                    return;
                }
                failOn(request, error, "read", handle->inode);
            });
        });
}

// pwrite may write less than asked. The loop continues from where it stopped and retries on EINTR.
// A return of 0 becomes EIO. The full size is answered only after every byte is in the staging.
void MountHost::Engine::write(fuse_req_t request, const char* bytes, std::size_t size, off_t offset,
                              fuse_file_info* info) {
    const auto handle = handles.file(info->fh);
    if (!handle || !handle->writable || !handle->staging) {
        refuse(request, EBADF);
        return;
    }
    // The loop counter named done here is a byte count, not a callback.
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(handle->staging->descriptor.get(), bytes + done, size - done,
                                     offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            refuse(request, put < 0 ? errno : EIO);
            return;
        }
        done += static_cast<std::size_t>(put);
    }
    uploads.wrote(handle->staging);
    fuse_reply_write(request, size);
}

// Takes an upload's result into the node table and the listings. Any download kept for the old
// version is forgotten.
void MountHost::Engine::uploaded(Inode inode, const ItemPointer& result, bool stillDirty) {
    std::lock_guard lock(namesMutex);
    nodes.update(result);
    listings.put(result);
    downloads.forget(result->itemIdentifier());
    if (NodeTable::Node* node = nodes.find(inode)) {
        // The kernel's pages hold what was uploaded, unless more was written meanwhile.
        node->cachedPages = stillDirty ? nullptr : std::make_unique<const ItemVersion>(result->itemVersion());
    }
}

// A handle that cannot write has nothing to send, so its flush succeeds at once. Upload failures
// are reported as "write".
void MountHost::Engine::flush(fuse_req_t request, Inode inode, fuse_file_info* info) {
    const auto handle = handles.file(info->fh);
    if (!handle || !handle->writable || !handle->staging) {
        fuse_reply_err(request, 0);
        return;
    }
    uploads.upload(inode, handle->staging,
                   [this, request, inode, pending = outstanding.begin()](std::exception_ptr error) {
                       if (error) {
                           failOn(request, error, "write", inode);
                           return;
                       }
                       fuse_reply_err(request, 0);
                   });
}

// The reply does not wait for this upload. A failure can only go to report, since no request is
// left to answer.
void MountHost::Engine::release(fuse_req_t request, Inode inode, fuse_file_info* info) {
    const std::shared_ptr<FileHandle> handle = handles.takeFile(info->fh);
    // Writes that no flush has tried to send go now; nobody is left to hear of a failure but the user.
    if (handle && handle->staging && uploads.close(inode, handle->staging)) {
        uploads.upload(inode, handle->staging,
                       [this, inode](std::exception_ptr error) { report(error, "write", inode); });
    }
    fuse_reply_err(request, 0);
}

// With O_EXCL an existing name gives EEXIST. Without it, the existing file is opened as if
// created.
void MountHost::Engine::create(fuse_req_t request, Inode parent, std::string name, fuse_file_info info) {
    auto folder = folderForNew(request, parent, name);
    if (!folder) {
        return;
    }
    withFreshListing(*folder, [this, request, parent, folder = *folder, name = std::move(name), info,
                               pending = outstanding.begin()](std::exception_ptr listingError) {
        std::string path;
        ItemPointer existing;
        {
            std::lock_guard lock(namesMutex);
            path = pathOf(parent, name);
            if (!listingError) {
                existing = listings.find(folder, name);
            }
        }
        if (listingError) {
            fail(request, listingError, "create", path);
        } else if (existing && (info.flags & O_EXCL) != 0) {
            refuse(request, EEXIST);
        } else if (existing) {
            // The name was there after all (the kernel's idea of it was out of date): open it.
            replyCreated(request, info, existing, path, pending);
        } else {
            createItem(request, info, folder, name, path, pending);
        }
    });
}

// The new item is proposed as plain data with the same three fields as mkdir's template, so no
// contents are sent at creation.
void MountHost::Engine::createItem(fuse_req_t request, fuse_file_info info, const ItemIdentifier& folder,
                                   const std::string& name, const std::string& path,
                                   const std::shared_ptr<void>& pending) {
    auto item = std::make_shared<ItemSnapshot>();
    item->parent = folder;
    item->name = name;
    item->type = ContentType::data();
    item->modified = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    // A new file is made empty on the phone at once; what is written to it follows at flush.
    extension.createItem(
        item, ItemFields::filename | ItemFields::parentItemIdentifier | ItemFields::contentModificationDate,
        std::nullopt, CreateItemOptions(),
        [this, request, info, path, pending](ItemPointer created, ItemFields, bool,
                                             std::exception_ptr error) {
            if (error || !created) {
                fail(request, error, "create", path);
                return;
            }
            replyCreated(request, info, created, path, pending);
        });
}

// Answers with the entry and an open handle of a file that now exists.
void MountHost::Engine::replyCreated(fuse_req_t request, fuse_file_info info, const ItemPointer& item,
                                     const std::string& path, const std::shared_ptr<void>& pending) {
    // The inode made here is released with forget(inode, 1) on each failure path below.
    Inode inode;
    {
        std::lock_guard lock(namesMutex);
        inode = nodes.remember(item);
        listings.put(item);
    }
    openFile(inode, item->itemIdentifier(), info.flags,
             [this, request, info, inode, item, path, pending](std::shared_ptr<FileHandle> handle, bool,
                                                               std::exception_ptr error) mutable {
                 if (error) {
                     forget(inode, 1);
                     fail(request, error, "create", path);
                     return;
                 }
                 fuse_entry_param entry{};
                 entry.ino = inode;
                 {
                     std::lock_guard lock(namesMutex);
                     entry.attr = attributesOf(inode, item);
                 }
                 entry.attr_timeout = seconds(options.attributeTimeout);
                 entry.entry_timeout = seconds(options.entryTimeout);
                 // The pages are never kept for a created file's handle. An open instead lets
                 // keepsPages decide.
                 info.keep_cache = false;
                 info.fh = handles.add(handle);
                 // When the reply fails, the handle is taken back, the inode forgotten and the
                 // staging closed, undoing everything done for this request.
                 if (fuse_reply_create(request, &entry, &info) != 0) {
                     handles.takeFile(info.fh);
                     forget(inode, 1);
                     dropHandle(handle);
                 }
             });
}

} // namespace tovi::fileprovider
