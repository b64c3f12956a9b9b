/*
 * Maps each item identifier in memory to its one cached version and file. Files are named by a
 * counter, under folders that are emptied at construction, so disk and map start out in agreement.
 * adopt() renames a download in and replaces any earlier file, forget() removes one, and
 * makeStagingFile() creates fresh files for the caller.
 */
#include "Platform/FileProvider/ContentCache.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

std::filesystem::path emptyFolder(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

ContentCache::ContentCache(std::filesystem::path root)
    : files_(emptyFolder(root / "Files")), staging_(emptyFolder(root / "Staging")),
      downloads_(emptyFolder(root / "Downloads")) {}

std::optional<std::filesystem::path> ContentCache::find(const ItemIdentifier& identifier,
                                                        const std::string& version) const {
    auto found = entries_.find(identifier);
    if (found == entries_.end() || found->second.version != version) {
        return std::nullopt;
    }
    return found->second.file;
}

std::filesystem::path ContentCache::adopt(const ItemIdentifier& identifier, const std::string& version,
                                          const std::filesystem::path& file) {
    // Names in the folder are ours: identifiers and versions are texts of any kind.
    std::filesystem::path target = files_ / std::to_string(nextName_++);
    // The rename comes before the map changes, so a failed move throws with the old entry still in
    // place.
    std::filesystem::rename(file, target);
    forget(identifier);
    entries_[identifier] = Entry{version, target};
    return target;
}

void ContentCache::forget(const ItemIdentifier& identifier) {
    auto found = entries_.find(identifier);
    if (found == entries_.end()) {
        return;
    }
    // Programs that still have the old contents open keep reading them.
    std::error_code ignored;
    std::filesystem::remove(found->second.file, ignored);
    entries_.erase(found);
}

std::filesystem::path ContentCache::makeStagingFile() {
    for (;;) {
        std::filesystem::path file = staging_ / std::to_string(nextName_++);
        // O_EXCL makes creation fail rather than reuse an existing name; the descriptor closes at
        // once, which leaves an empty file.
        if (process::UniqueFd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600))) {
            return file;
        }
        // A name that is already taken only advances the counter and tries again; any other error
        // throws.
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "staging file");
        }
    }
}

} // namespace tovi::fileprovider
