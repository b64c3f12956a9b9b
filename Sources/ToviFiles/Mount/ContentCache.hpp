#pragma once

#include "Platform/FileProvider/Item.hpp"

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

// The host's copies of file contents on the local disk, under one folder of the domain's own:
// "Files" holds downloaded contents keyed by item identifier and content version (one version per item),
// "Staging" the files that programs write before they are uploaded, "Downloads" the extension's temporary
// directory, on the same volume so that a finished download moves into "Files" without a copy.
// Made empty at start: only these three folders are cleared, never anything else in the folder given.
//
// "Files" holds at most `limit` bytes: each new download pushes out the least recently used contents that
// nothing holds (an open file, a download still read from), which are fetched again when next read. Contents
// that are held, and the newest, stay even beyond the limit, until a later download finds them free. Not
// thread-safe: the host guards it with its lock.
class ContentCache final {
public:
    // Without a limit, the cache takes 10 % of its file system's size, at most 2 GiB.
    explicit ContentCache(std::filesystem::path root, std::optional<std::uintmax_t> limit = std::nullopt);

    static std::uintmax_t defaultLimit(const std::filesystem::path& folder);

    const std::filesystem::path& downloads() const { return downloads_; }

    // The cached contents of that version of the item, if held; counts as a use.
    std::optional<std::filesystem::path> find(const ItemIdentifier& identifier, const std::string& version);

    // Keeps the item's cached contents while `holder` lives (an open descriptor of them).
    void hold(const ItemIdentifier& identifier, std::weak_ptr<const void> holder);

    // Moves a finished download into the cache as that version of the item (any other version goes), held
    // by `holder`, and answers where it lies now. Then makes room down to the limit.
    std::filesystem::path adopt(const ItemIdentifier& identifier, const std::string& version,
                                const std::filesystem::path& file, std::weak_ptr<const void> holder = {});

    // Drops whatever is cached for the item.
    void forget(const ItemIdentifier& identifier);

    // A new empty file in "Staging", owned by the caller.
    std::filesystem::path makeStagingFile();

    // Bytes of contents held in "Files".
    std::uintmax_t size() const { return size_; }

private:
    struct Entry {
        std::string version;
        std::filesystem::path file;
        std::uintmax_t bytes = 0;
        std::vector<std::weak_ptr<const void>> holders;
        std::list<ItemIdentifier>::iterator use; // its place in `uses`
    };

    bool held(Entry& entry) const;
    void makeRoom();

    std::filesystem::path files_;
    std::filesystem::path staging_;
    std::filesystem::path downloads_;
    std::uintmax_t limit_;
    std::uintmax_t size_ = 0;
    std::unordered_map<ItemIdentifier, Entry> entries_;
    std::list<ItemIdentifier> uses_; // least recently used first
    std::uint64_t nextName_ = 0;
};

} // namespace tovi::fileprovider
