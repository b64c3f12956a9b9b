#pragma once

#include "Platform/FileProvider/Item.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovi::fileprovider {

// The host's copies of file contents on the local disk, under one folder of the domain's own:
// "Files" holds downloaded contents keyed by item identifier and content version (one version per item),
// "Staging" the files that programs write before they are uploaded, "Downloads" the extension's temporary
// directory, on the same volume so that a finished download moves into "Files" without a copy.
// Made empty at start: only these three folders are cleared, never anything else in the folder given.
class ContentCache final {
public:
    explicit ContentCache(std::filesystem::path root);

    const std::filesystem::path& downloads() const { return downloads_; }

    // The cached contents of that version of the item, if held.
    std::optional<std::filesystem::path> find(const ItemIdentifier& identifier,
                                              const std::string& version) const;

    // Moves a finished download into the cache as that version of the item (any other version goes) and
    // answers where it lies now.
    std::filesystem::path adopt(const ItemIdentifier& identifier, const std::string& version,
                                const std::filesystem::path& file);

    // Drops whatever is cached for the item.
    void forget(const ItemIdentifier& identifier);

    // A new empty file in "Staging", owned by the caller.
    std::filesystem::path makeStagingFile();

private:
    struct Entry {
        std::string version;
        std::filesystem::path file;
    };

    std::filesystem::path files_;
    std::filesystem::path staging_;
    std::filesystem::path downloads_;
    std::unordered_map<ItemIdentifier, Entry> entries_;
    std::uint64_t nextName_ = 0;
};

} // namespace tovi::fileprovider
