#pragma once

// The bridge client's reading of reply lines (ToviAdapters only; AppBridgeFinderDevice is their one user).
//
// A reply line is hostile until read: nesting is bounded before anything is built, a text that is not UTF-8
// costs the entry that holds it (a bad byte becomes a zero byte, which no usable name holds), and a number
// out of range is the largest of its sign. Pure functions; any thread.

#include "ToviCore/Files/Domain/DeviceFile.hpp"
#include "ToviCore/Files/Ports/FinderDeviceError.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace tovi::files::bridge {

// The failure of a reply that cannot be used: "The device couldn't do that. Try again."
FinderDeviceError unusable();

// A size from the phone as a byte count: never negative, at most the largest signed 64-bit number.
std::int64_t clampedSize(const nlohmann::json& value);

// The reply object of a success, else the FinderDeviceError the reply stands for.
nlohmann::json answer(std::string_view line);

// One entry object of a reply as the file it names in `folder`, or absent when it must be dropped.
std::optional<DeviceFile> file(const nlohmann::json& entry, std::string_view folder);

// What a "list" reply holds: its usable entries as files of the folder, in the reply's order, and how many
// entries it held in all.
struct Listing {
    std::vector<DeviceFile> files;
    std::size_t entries = 0;
};

// Reads a "list" reply line straight into files, without making the JSON document first; a line it does not
// read so (a failure reply, text to repair, anything unusual) is read as listingOfDocument() reads it, so the
// two always agree. Throws what answer() throws, and FinderDeviceError::failed when "entries" is not an
// array of objects.
Listing listing(std::string_view line, std::string_view folder);

// The same through the whole document: answer(), then file() for each entry.
Listing listingOfDocument(std::string_view line, std::string_view folder);

} // namespace tovi::files::bridge
