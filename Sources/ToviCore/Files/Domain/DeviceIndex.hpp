#pragma once

#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/Date.hpp"
#include "ToviCore/Files/Domain/DevicePlace.hpp"
#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::files {

// The memory of one phone: a stable item identifier for every phone path that was shown, the last listing
// of every folder that was listed (so that a new listing becomes a report of what changed), and the place
// catalogue. A plain value: its owner changes it from one queue only and saves it as JSON.
//
// Identifiers are "place:" followed by a place's id for the root folder of a place (derived from `places`,
// never stored) or a random UUID text, stored in two maps that mirror each other. Paths and names are keys
// under canonical equivalence and keep the text they were stored with.
class DeviceIndex {
public:
    struct Entry {
        std::string name; // also its key in the listing
        bool isFolder = false;
        std::int64_t size = 0;
        Date modified;

        friend bool operator==(const Entry& a, const Entry& b);
    };

    // One item that is new or differs from the cached listing.
    struct Update {
        std::string id;
        std::string path;
        Entry entry;

        friend bool operator==(const Update& a, const Update& b);
    };

    struct Changes {
        std::vector<Update> updated;      // in name order
        std::vector<std::string> deleted; // identifiers of items that vanished, in name order

        friend bool operator==(const Changes& a, const Changes& b) = default;
    };

    using Listing = std::map<std::string, Entry, text::Less>;
    using Folders = std::map<std::string, Listing, text::Less>;

    static constexpr std::string_view placePrefix = "place:";

    // An empty index with the three default places; new identifiers come from `identifiers`.
    explicit DeviceIndex(core::IdentifierSource& identifiers = core::IdentifierSource::random());

    // The domain's place catalogue.
    std::vector<DevicePlace> places;

    // The phone path an identifier names, or absent.
    std::optional<std::string> path(std::string_view id) const;

    // The identifier of a path, made and stored on first request.
    std::string id(std::string_view path);

    // Stores the folder's new listing and answers what changed against the cached one. When two entries
    // share a name, the first one counts and the others are ignored.
    Changes record(std::string_view folder, std::span<const Entry> entries);

    // Carries the identifiers and cached listings of a moved or renamed item (and everything below it) over
    // to its new path. Whatever was still known at or below the new path is forgotten first.
    void moved(std::string_view from, std::string_view to);

    // Drops a deleted item from its parent's cached listing and forgets it and everything below it. Answers
    // the identifier the path had stored, if any.
    std::optional<std::string> removed(std::string_view path);

    // Puts the entry into the folder's cached listing, if the folder has one.
    void added(const Entry& entry, std::string_view folder);

    const Folders& folders() const { return folders_; }

    // How many paths have a stored identifier.
    std::size_t identifierCount() const { return ids_.size(); }

    // The saved index file: {"paths": {...}, "ids": {...}, "folders": {...}, "places": [...]}, dates as
    // seconds since 2001-01-01. Reading fails as a whole (std::invalid_argument) when a required member is
    // missing or any value has the wrong type; a missing or null "places" reads as the default places.
    std::string toJSON() const;
    static DeviceIndex fromJSON(std::string_view json,
                                core::IdentifierSource& identifiers = core::IdentifierSource::random());

    friend bool operator==(const DeviceIndex& a, const DeviceIndex& b);

private:
    using Identifiers = std::map<std::string, std::string, text::Less>;

    void removeTree(std::string_view path);
    void move(std::string_view entryAt, std::string_view to);
    void forget(Identifiers::iterator at);

    core::IdentifierSource* identifiers_;
    Identifiers paths_; // identifier → path
    Identifiers ids_;   // path → identifier
    Folders folders_;
};

} // namespace tovi::files
