/*
 * Pairs a map from identifier to entry with a list of identifiers ordered from least to most
 * recently used. Each entry keeps its own place in that list, so a hit moves it to the newest end
 * without a search. The byte total rises in adopt and falls in forget. After each adopt, makeRoom
 * evicts from the oldest end and skips entries whose weak holders still live.
 */
#include "ToviFiles/Mount/ContentCache.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Removes the folder and everything in it, then makes it again, so each run starts with nothing
// cached or staged.
std::filesystem::path emptyFolder(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

ContentCache::ContentCache(std::filesystem::path root, std::optional<std::uintmax_t> limit)
    : files_(emptyFolder(root / "Files")), staging_(emptyFolder(root / "Staging")),
      downloads_(emptyFolder(root / "Downloads")), limit_(limit ? *limit : defaultLimit(files_)) {}

std::uintmax_t ContentCache::defaultLimit(const std::filesystem::path& root) {
    constexpr std::uintmax_t mostByDefault = std::uintmax_t{2} << 30;
    std::error_code error;
    const auto space = std::filesystem::space(root, error);
    // 2 << 30 bytes is 2 GiB. A 64 GiB volume gives a tenth above that, so the limit is 2 GiB. An
    // 8 GiB volume gives 858993459 bytes. When the volume's size cannot be read, the limit is 2
    // GiB.
    return error ? mostByDefault : std::min(mostByDefault, space.capacity / 10);
}

std::optional<std::filesystem::path> ContentCache::find(const ItemIdentifier& identifier,
                                                        const std::string& version) {
    auto found = entries_.find(identifier);
    if (found == entries_.end() || found->second.version != version) {
        return std::nullopt;
    }
    // splice moves the node to the newest end and keeps the iterator stored in the entry valid.
    uses_.splice(uses_.end(), uses_, found->second.use);
    return found->second.file;
}

void ContentCache::hold(const ItemIdentifier& identifier, std::weak_ptr<const void> holder) {
    if (auto found = entries_.find(identifier); found != entries_.end()) {
        held(found->second); // drops the holders that are gone, so that the list stays as long as the open
                             // files
        found->second.holders.push_back(std::move(holder));
    }
}

std::filesystem::path ContentCache::adopt(const ItemIdentifier& identifier, const std::string& version,
                                          const std::filesystem::path& file,
                                          std::weak_ptr<const void> holder) {
    // Names in the folder are ours: identifiers and versions are texts of any kind.
    std::filesystem::path target = files_ / std::to_string(nextName_++);
    // The rename comes before forget, so a failed rename throws and leaves the old version cached.
    std::filesystem::rename(file, target);
    forget(identifier);
    std::error_code error;
    // An unreadable size counts as 0 in both the entry and the total, so forget later subtracts
    // exactly what was added.
    const std::uintmax_t bytes = std::filesystem::file_size(target, error);
    Entry entry{version, target, error ? 0 : bytes, {}, uses_.insert(uses_.end(), identifier)};
    if (!holder.expired()) {
        entry.holders.push_back(std::move(holder));
    }
    entries_.emplace(identifier, std::move(entry));
    size_ += error ? 0 : bytes;
    makeRoom();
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
    size_ -= found->second.bytes;
    uses_.erase(found->second.use);
    entries_.erase(found);
}

bool ContentCache::held(Entry& entry) const {
    std::erase_if(entry.holders, [](const std::weak_ptr<const void>& holder) { return holder.expired(); });
    return !entry.holders.empty();
}

void ContentCache::makeRoom() {
    // The newest contents stay even when they alone are beyond the limit: they are about to be read.
    const auto newest = std::prev(uses_.end());
    for (auto use = uses_.begin(); size_ > limit_ && use != newest;) {
        // The iterator moves on before forget erases this node from the list.
        const ItemIdentifier identifier = *use++;
        // Held entries are skipped, so the loop can end with the total still over the limit.
        if (!held(entries_.at(identifier))) {
            forget(identifier);
        }
    }
}

std::filesystem::path ContentCache::makeStagingFile() {
    for (;;) {
        std::filesystem::path file = staging_ / std::to_string(nextName_++);
        // O_EXCL refuses a name that already exists. The descriptor closes at once and only the
        // path is returned. A taken name moves on to the next number; any other failure throws.
        if (process::UniqueFd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600))) {
            return file;
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "staging file");
        }
    }
}

} // namespace tovi::fileprovider
