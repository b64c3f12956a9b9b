#pragma once

#include "Platform/FileProvider/SharedText.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Domain/DevicePlace.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovi::files {

// Reads the saved index file as it comes, piece by piece, in one pass of its own over the bytes and without
// building a JSON document: every name, path and identifier goes straight into the shared text the index
// keeps, and each cached listing is handed over as soon as its end has been read, so that reading a file
// costs little more than the index it holds.
//
// The file may have been changed by any program of the user, so the reader trusts none of it: it takes JSON
// alone (RFC 8259, texts in UTF-8), containers nest at most `nestingLimit` deep, one text or number is at
// most `longestToken` bytes and the file at most `largestFile` bytes, each checked before the reader gathers
// more of it. Members come in any order; members it does not know are passed over, whatever they hold. A file
// that breaks a rule, is not JSON or holds a value of the wrong type throws std::invalid_argument with a
// sentence; what was handed over until then is no index, and the caller drops it. Numbers read as the JSON
// library reads them: a whole number as an integer where one holds it, and a number beyond a double's range
// not at all.
//
// One call reads one file, on the caller's thread; the handlers run there too.
class SavedIndexReader final {
public:
    static constexpr std::size_t nestingLimit = 64;
    // A path is at most a few KiB even with every byte escaped; a number is a few dozen digits.
    static constexpr std::size_t longestToken = 1024 * 1024;
    // About 220 bytes a saved entry: over ten million entries.
    static constexpr std::uintmax_t largestFile = std::uintmax_t(4) << 30;

    struct Handlers {
        // One member of "folders": the folder's path and its entries, in the order of the file.
        std::function<void(std::string folder, std::vector<DeviceIndex::Entry> entries)> listing;
        // One member of "ids": a path and its identifier.
        std::function<void(fileprovider::SharedText path, fileprovider::SharedText id)> identifier;
    };

    // Reads the whole file from `source`. Answers the places of "places", or absent when it is missing or
    // null.
    static std::optional<std::vector<DevicePlace>> read(const DeviceIndex::JSONSource& source,
                                                        const Handlers& handlers);
};

} // namespace tovi::files
