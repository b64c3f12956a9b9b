/*
 * Joins all readers of one file version onto one Download. contentsOf answers from the cache or
 * from the map of downloads under way, and start asks the extension for the contents. Progress
 * moves call moved, which opens the partly written destination once bytes are counted. The
 * completion calls finished, which adopts the file into the cache. Both hand the queued waiters to
 * the thread that called them, outside the lock.
 */
#include "ToviFiles/Mount/Downloads.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <system_error>

namespace tovi::fileprovider {

namespace {

process::UniqueFd openForReading(const std::filesystem::path& file) {
    process::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        throw std::system_error(errno, std::generic_category(), "open cached contents");
    }
    return descriptor;
}

} // namespace

std::int64_t Download::arrived() const {
    if (finished) {
        // A finished download reports the largest count on success, so every read offset is
        // covered, and 0 on error.
        return error ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    // Bytes counted before the destination is opened cannot be read yet, so they give 0.
    return contents && progress ? progress->completedUnitCount() : 0;
}

Downloads::Downloads(ReplicatedExtension& extension, Outstanding& outstanding,
                     std::filesystem::path cacheDirectory, std::optional<std::uintmax_t> cacheLimit,
                     std::function<void(const ItemPointer&)> fetched)
    : extension_(extension), outstanding_(outstanding), fetched_(std::move(fetched)),
      cache_(std::move(cacheDirectory), cacheLimit) {}

Downloads::Contents Downloads::contentsOf(const ItemIdentifier& identifier, const ItemVersion& version) {
    Contents contents;
    bool starts = false;
    {
        std::lock_guard lock(mutex_);
        if (auto file = cache_.find(identifier, version.contentVersion)) {
            contents.cached = std::make_shared<const process::UniqueFd>(openForReading(*file));
            // The open descriptor keeps the cache entry from eviction for as long as any reader
            // holds it.
            cache_.hold(identifier, contents.cached);
            return contents;
        }
        // The key is the identifier and the content version, so readers of one version share one
        // Download. operator[] inserts an empty slot the first time.
        auto& underWay = underWay_[{identifier, version.contentVersion}];
        if (!underWay) {
            underWay = std::make_shared<Download>();
            underWay->identifier = identifier;
            underWay->version = version.contentVersion;
            starts = true;
        }
        contents.download = underWay;
    }
    if (starts) {
        start(contents.download, version);
    }
    return contents;
}

void Downloads::start(const std::shared_ptr<Download>& download, const ItemVersion& version) {
    auto progress = extension_.fetchContents(
        download->identifier, version,
        [this, download, pending = outstanding_.begin()](std::optional<std::filesystem::path> location,
                                                         ItemPointer fetched, std::exception_ptr error) {
            finished(download, std::move(location), std::move(fetched), error);
        });
    {
        std::lock_guard lock(mutex_);
        download->progress = progress;
    }
    // The observer holds only a weak pointer, so the progress the Download owns does not keep the
    // Download alive.
    progress->setObserver([this, watched = std::weak_ptr<Download>(download)] {
        if (auto moving = watched.lock()) {
            moved(moving);
        }
    });
    // Whatever moved before the observer was there.
    moved(download);
}

void Downloads::when(const std::shared_ptr<Download>& download, std::function<bool(const Download&)> ready,
                     std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!ready(*download)) {
            // When not ready, the check is queued again. It repeats at the next move or at the
            // finish, each of which drains the list.
            download->waiting.push_back([this, download, ready, then] { when(download, ready, then); });
            return;
        }
    }
    then();
}

std::pair<std::exception_ptr, std::shared_ptr<const process::UniqueFd>>
Downloads::state(const std::shared_ptr<Download>& download) {
    std::lock_guard lock(mutex_);
    return {download->error, download->contents};
}

void Downloads::moved(const std::shared_ptr<Download>& download) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        // The destination is opened once, at the first move that has bytes counted and a known
        // file. A failed open is tried again at the next move.
        if (!download->contents && download->progress && download->progress->completedUnitCount() > 0) {
            if (auto file = download->progress->fileURL()) {
                process::UniqueFd descriptor(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
                if (descriptor) {
                    download->contents = std::make_shared<const process::UniqueFd>(std::move(descriptor));
                }
            }
        }
        // Waiters run outside the lock, since they may call when or state, which take it.
        waiting.swap(download->waiting);
    }
    for (auto& waiter : waiting) {
        waiter();
    }
}

void Downloads::finished(const std::shared_ptr<Download>& download,
                         std::optional<std::filesystem::path> location, ItemPointer fetched,
                         std::exception_ptr error) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        // A success that brings no location or no item counts as an I/O error.
        if (!error && (!location || !fetched)) {
            error = std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "download"));
        }
        if (!error) {
            try {
                // Readers that have the file open go on reading it where it now lies.
                const auto file = cache_.adopt(download->identifier, fetched->itemVersion().contentVersion,
                                               *location, download->contents);
                // When no reader has opened the destination yet, the cached file is opened now and
                // holds the entry, so waiters find contents.
                if (!download->contents) {
                    download->contents = std::make_shared<const process::UniqueFd>(openForReading(file));
                    cache_.hold(download->identifier, download->contents);
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        download->finished = true;
        download->error = error;
        download->item = fetched;
        // Once this is erased, the next contentsOf for this version finds the cache or starts a
        // new download.
        underWay_.erase({download->identifier, download->version});
        waiting.swap(download->waiting);
    }
    // On failure the downloaded file is removed. If adopt had already moved it, the removal finds
    // nothing and is ignored.
    if (error && location) {
        std::error_code ignored;
        std::filesystem::remove(*location, ignored);
    }
    if (!error) {
        // The item is passed on before the waiters run, outside the lock.
        fetched_(fetched);
    }
    for (auto& waiter : waiting) {
        waiter();
    }
}

void Downloads::forget(const ItemIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    cache_.forget(identifier);
}

std::filesystem::path Downloads::makeStagingFile() {
    std::lock_guard lock(mutex_);
    return cache_.makeStagingFile();
}

} // namespace tovi::fileprovider
