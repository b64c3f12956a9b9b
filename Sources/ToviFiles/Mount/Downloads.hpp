#pragma once

#include "Platform/FileProvider/Extension.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviFiles/Mount/ContentCache.hpp"
#include "ToviFiles/Mount/Outstanding.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovi::fileprovider {

// The download of one version of a file, shared by everyone who waits for it. What has arrived can be read
// while the rest comes: the extension names the destination on the download's progress and counts the bytes
// there. Its fields are guarded by the lock of the Downloads that made it; once `finished`, they no longer
// change.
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

// The contents of files on the local disk: the content cache and the downloads that fill it, one per version
// of a file however many readers wait for it. Called from any thread; one lock of its own guards the cache
// and the downloads under way, and is never held while calling the extension or a waiter.
class Downloads final {
public:
    // `fetched` hears of each item a finished download brought, before those waiting for it are told.
    Downloads(ReplicatedExtension& extension, Outstanding& outstanding, std::filesystem::path cacheDirectory,
              std::optional<std::uintmax_t> cacheLimit, std::function<void(const ItemPointer&)> fetched);

    // The extension's temporary directory for downloads.
    const std::filesystem::path& folder() const { return cache_.downloads(); }

    // The cached contents of that version of the item (`cached`, held open), else the download of it that is
    // under way or starts now (`download`). Throws when the cached file cannot be opened.
    struct Contents {
        std::shared_ptr<const process::UniqueFd> cached;
        std::shared_ptr<Download> download;
    };
    Contents contentsOf(const ItemIdentifier& identifier, const ItemVersion& version);

    // Runs `then` once `ready` holds for the download (at once when it does already), on the thread that
    // moved it.
    void when(const std::shared_ptr<Download>& download, std::function<bool(const Download&)> ready,
              std::function<void()> then);

    // What a download holds now: its error, else its contents.
    std::pair<std::exception_ptr, std::shared_ptr<const process::UniqueFd>>
    state(const std::shared_ptr<Download>& download);

    // Drops whatever is cached for the item.
    void forget(const ItemIdentifier& identifier);

    // A new empty file to stage a file's contents in, owned by the caller.
    std::filesystem::path makeStagingFile();

private:
    void start(const std::shared_ptr<Download>& download, const ItemVersion& version);
    // Tells those waiting for a download that it moved.
    void moved(const std::shared_ptr<Download>& download);
    void finished(const std::shared_ptr<Download>& download, std::optional<std::filesystem::path> location,
                  ItemPointer fetched, std::exception_ptr error);

    ReplicatedExtension& extension_;
    Outstanding& outstanding_;
    std::function<void(const ItemPointer&)> fetched_;
    std::mutex mutex_;
    ContentCache cache_;
    std::map<std::pair<ItemIdentifier, std::string>, std::shared_ptr<Download>> underWay_;
};

} // namespace tovi::fileprovider
