/*
 * Keeps one staging file per inode for files being written, and uploads it through the extension's
 * modifyItem. Opening creates or reuses the staging: openStaged on truncation, openFilled with
 * copied contents, and adopt for one already filled. wrote() and close() keep its write and handle
 * counts, and upload() sends it when isDirty() says so. Only one upload per staging runs at a
 * time; a later one waits in afterUpload until uploadDone() ends the first. A staging file is
 * deleted only when no handle, upload or dirty state keeps it.
 */
#include "ToviFiles/Mount/Uploads.hpp"

#include "Platform/FileProvider/Error.hpp"
#include "ToviFiles/Mount/ItemSnapshot.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Copies all of `source` into `target` from their starts.
void copyContents(int source, int target) {
    // Explicit offsets leave both descriptors' file positions alone and let the fallback loop
    // carry on where copy_file_range stopped.
    off_t in = 0;
    off_t out = 0;
    for (;;) {
        // Copies up to 1 GiB per call; 0 means the end of the source.
        const ssize_t copied = ::copy_file_range(source, &in, target, &out, 1 << 30, 0);
        if (copied == 0) {
            return;
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Copying across file systems or without kernel support falls back to reading and
            // writing through a 1 MiB buffer.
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
        // pwrite may write less than asked, so the rest of the chunk is written at the advanced
        // offset.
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

} // namespace

Uploads::Uploads(ReplicatedExtension& extension, Outstanding& outstanding, Downloads& downloads,
                 ItemOf itemOf, Uploaded uploaded)
    : extension_(extension), outstanding_(outstanding), downloads_(downloads), itemOf_(std::move(itemOf)),
      uploaded_(std::move(uploaded)) {}

std::optional<off_t> Uploads::stagedSize(Inode inode) {
    std::lock_guard lock(mutex_);
    auto found = stagings_.find(inode);
    struct stat staged {};
    // No staging for the inode, or a failed fstat, answers nothing rather than a size.
    if (found == stagings_.end() || ::fstat(found->second->descriptor.get(), &staged) != 0) {
        return std::nullopt;
    }
    return staged.st_size;
}

std::shared_ptr<Staging> Uploads::find(Inode inode) {
    std::lock_guard lock(mutex_);
    auto found = stagings_.find(inode);
    return found == stagings_.end() ? nullptr : found->second;
}

std::shared_ptr<Staging> Uploads::make() {
    auto staging = std::make_shared<Staging>();
    staging->file = downloads_.makeStagingFile();
    staging->descriptor = process::UniqueFd(::open(staging->file.c_str(), O_RDWR | O_CLOEXEC));
    if (!staging->descriptor) {
        throw std::system_error(errno, std::generic_category(), "open staging file");
    }
    return staging;
}

std::shared_ptr<Staging> Uploads::makeCopyOf(int source) {
    auto staging = make();
    copyContents(source, staging->descriptor.get());
    return staging;
}

std::shared_ptr<Staging> Uploads::openStaged(Inode inode, bool truncating, bool wasEmpty) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Staging> staging;
    if (auto found = stagings_.find(inode); found != stagings_.end()) {
        staging = found->second;
        if (truncating) {
            if (::ftruncate(staging->descriptor.get(), 0) != 0) {
                throw std::system_error(errno, std::generic_category(), "truncate");
            }
            ++staging->writes;
        }
    } else if (truncating) {
        staging = make();
        // Emptying a file that was not empty is a change to upload.
        if (!wasEmpty) {
            ++staging->writes;
        }
        stagings_[inode] = staging;
    }
    if (staging) {
        ++staging->handles;
    }
    return staging;
}

std::shared_ptr<Staging> Uploads::openFilled(Inode inode, std::shared_ptr<Staging> fresh) {
    std::lock_guard lock(mutex_);
    // When two opens race, the staging stored first wins; the other's freshly filled file is
    // removed and its caller gets the stored one.
    auto [found, made] = stagings_.try_emplace(inode, fresh);
    ++found->second->handles;
    if (!made) {
        std::error_code ignored;
        std::filesystem::remove(fresh->file, ignored);
    }
    return found->second;
}

void Uploads::adopt(Inode inode, const std::shared_ptr<Staging>& staged) {
    std::lock_guard lock(mutex_);
    ++staged->writes;
    // An inode that already has a staging keeps it; the write is still counted on `staged`.
    stagings_.try_emplace(inode, staged);
}

void Uploads::wrote(const std::shared_ptr<Staging>& staging) {
    std::lock_guard lock(mutex_);
    ++staging->writes;
}

bool Uploads::close(Inode inode, const std::shared_ptr<Staging>& staging) {
    std::lock_guard lock(mutex_);
    --staging->handles;
    releaseIfUnused(inode, staging);
    // Writes that no flush has tried to send (a failed flush keeps its bytes for the next one).
    return staging->writes != staging->attemptedWrites && staging->handles == 0;
}

void Uploads::releaseIfUnused(Inode inode, const std::shared_ptr<Staging>& staging) {
    // A staging file whose upload failed stays, so that the next flush tries again and nothing is lost.
    if (staging->handles > 0 || staging->uploading || staging->isDirty()) {
        return;
    }
    // Only the entry that still holds this staging is erased, so a newer staging of the same inode
    // stays.
    if (auto found = stagings_.find(inode); found != stagings_.end() && found->second == staging) {
        stagings_.erase(found);
    }
    std::error_code ignored;
    std::filesystem::remove(staging->file, ignored);
}

void Uploads::upload(Inode inode, const std::shared_ptr<Staging>& staging,
                     std::function<void(std::exception_ptr)> done) {
    const ItemPointer item = itemOf_(inode);
    std::uint64_t writes = 0;
    bool sends = false;
    {
        std::lock_guard lock(mutex_);
        // An upload already in flight makes this one wait; it reruns from the start when
        // uploadDone() runs afterUpload.
        if (staging->isDirty() && staging->uploading) {
            staging->afterUpload.push_back([this, inode, staging, done] { upload(inode, staging, done); });
            return;
        }
        sends = staging->isDirty();
        // A dirty staging whose item is unknown leaves every counter alone and fails with
        // noSuchItem.
        if (!sends || item) {
            staging->uploading = staging->uploading || sends;
            writes = staging->writes;
            // The write count taken here is the one that a success records as uploaded.
            staging->attemptedWrites = writes;
        }
    }
    if (sends && !item) {
        done(std::make_exception_ptr(Error::provider(Error::noSuchItem)));
        return;
    }
    if (!sends) {
        done(nullptr);
        return;
    }
    auto changed = std::make_shared<ItemSnapshot>(*item);
    changed->modified = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    // The `pending` token keeps Outstanding counting until the callback is destroyed, so the host
    // waits for the answer.
    extension_.modifyItem(changed, item->itemVersion(),
                          ItemFields::contents | ItemFields::contentModificationDate, staging->file,
                          ModifyItemOptions(),
                          [this, inode, staging, writes, done, pending = outstanding_.begin()](
                              ItemPointer result, ItemFields, bool, std::exception_ptr error) {
                              uploadDone(inode, staging, writes, result, error, done);
                          });
}

void Uploads::uploadDone(Inode inode, const std::shared_ptr<Staging>& staging, std::uint64_t writes,
                         const ItemPointer& result, std::exception_ptr error,
                         const std::function<void(std::exception_ptr)>& done) {
    const bool succeeded = !error && result;
    bool stillDirty;
    {
        std::lock_guard lock(mutex_);
        staging->uploading = false;
        if (succeeded) {
            // max keeps uploadedWrites from going back if an upload with an older write count
            // finishes last.
            staging->uploadedWrites = std::max(staging->uploadedWrites, writes);
        }
        stillDirty = staging->isDirty();
    }
    if (succeeded) {
        // Called outside the lock; stillDirty tells it whether the staging still needs sending.
        uploaded_(inode, result, stillDirty);
    }
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(mutex_);
        // Queued uploads run after `done` and outside the lock, since upload() takes the same
        // non-recursive mutex.
        after = std::move(staging->afterUpload);
        releaseIfUnused(inode, staging);
    }
    // A null result without an error is reported as noSuchItem.
    done(error || result ? error : std::make_exception_ptr(Error::provider(Error::noSuchItem)));
    for (auto& next : after) {
        next();
    }
}

} // namespace tovi::fileprovider
