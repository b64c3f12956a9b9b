#pragma once

#include "Platform/FileProvider/SharedText.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::files {

// Writes the saved index file as it is made, without building a JSON document first: byte for byte what the
// JSON library writes for the same document (object members in byte order of their names, no spaces, strings
// with only quotes, backslashes and control characters escaped, numbers in its shortest form), so that the
// file stays what it always was. DeviceIndex::Snapshot drives it in the order of the file:
//   begin, beginFolders, (beginListing, entry..., endListing)..., endFolders, identifiers, place..., end.
// Folders are handed over in byte order of their paths; the entries of a listing in any order, which the
// writer puts in byte order of their names. Pieces go to `write` about every 256 KiB and at the end. A text
// that is not UTF-8 throws std::invalid_argument, as JSON cannot hold it; what was written until then is no
// index.
class SavedIndexWriter final {
public:
    using Text = fileprovider::SharedText;

    explicit SavedIndexWriter(std::function<void(std::string_view piece)> write);

    void begin();
    void beginFolders();
    void beginListing(std::string_view folder);
    void entry(const Text& name, bool isFolder, std::int64_t size, double modified);
    void endListing();
    void endFolders();
    // "ids" (path → identifier) and "paths" (identifier → path) from the same pairs of (path, identifier).
    void identifiers(std::vector<std::pair<const Text*, const Text*>>& pairs);
    void place(std::string_view group, std::string_view icon, std::string_view id, std::string_view path,
               std::string_view title);
    void end();

private:
    struct Entry {
        const Text* name;
        bool isFolder;
        std::int64_t size;
        double modified;
    };

    void text(std::string_view text);
    void number(double value);
    void integer(std::int64_t value);
    void flushIfFull();

    std::function<void(std::string_view)> write_;
    std::string buffer_;
    std::vector<Entry> listing_; // of the listing being handed over
    bool firstListing_ = true;
    bool firstPlace_ = true;
};

} // namespace tovi::files
