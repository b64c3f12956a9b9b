#pragma once

#include "Platform/FileProvider/SharedText.hpp"
#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/Date.hpp"
#include "ToviCore/Files/Domain/DevicePlace.hpp"
#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi::files {

// The memory of one phone: a stable item identifier for every phone path that was shown, the last listing
// of every folder that was listed (so that a new listing becomes a report of what changed), and the place
// catalogue. A plain value: its owner changes it from one queue only and saves it as JSON.
//
// Identifiers are "place:" followed by a place's id for the root folder of a place (derived from `places`,
// never stored) or a random UUID text. Paths and names are keys under canonical equivalence and keep the text
// they were stored with.
//
// How it is held: a cached listing keeps its entries in canonical name order, each with the identifier of its
// path, so that recording a listing pairs entries with their identifiers in one walk. Identifiers of paths
// that no cached listing holds are kept apart, by path; a map from identifier to path serves lookups the
// other way. Listings and both maps are shared between copies of an index until one of them changes them, so
// that a copy (a snapshot to save, a change pass's working copy) costs a few pointers per folder.
class DeviceIndex {
public:
    using Text = fileprovider::SharedText;

    struct Entry {
        Text name; // also its key in the listing
        bool isFolder = false;
        std::int64_t size = 0;
        Date modified;

        friend bool operator==(const Entry& a, const Entry& b);
    };

    // One item that is new or differs from the cached listing.
    struct Update {
        Text id;
        Text path;
        Entry entry;

        friend bool operator==(const Update& a, const Update& b);
    };

    struct Changes {
        std::vector<Update> updated; // in name order
        std::vector<Text> deleted;   // identifiers of items that vanished, in name order

        friend bool operator==(const Changes& a, const Changes& b) = default;
    };

    // A folder's cached listing, in canonical name order, one entry per name.
    class Listing {
    public:
        std::size_t size() const { return stored_ ? stored_->size() : 0; }
        bool empty() const { return size() == 0; }
        // The entry of an equivalent name, or null.
        const Entry* find(std::string_view name) const;
        bool contains(std::string_view name) const { return find(name) != nullptr; }
        // Throws std::out_of_range when there is none.
        const Entry& at(std::string_view name) const;

        // Equal entries in the same order; identifiers are not compared.
        friend bool operator==(const Listing& a, const Listing& b);

    private:
        friend class DeviceIndex;
        // An entry and, when its path has one, the identifier of that path with the path as it was stored.
        struct Stored {
            Entry entry;
            Text id;
            Text path;
        };
        using Entries = std::vector<Stored>;

        std::shared_ptr<Entries> stored_;
    };

    using Folders = std::map<std::string, Listing, text::Less>;

    // What a save writes: the listings and identifiers at one moment, held without copying them.
    class Snapshot {
    public:
        // The saved index file. Throws std::invalid_argument when a text is not UTF-8, which JSON cannot
        // hold.
        std::string toJSON() const;
        // The same text in pieces, as it is made, so that it never has to be held whole.
        void writeJSON(const std::function<void(std::string_view piece)>& write) const;

        // Two snapshots of one index with equal versions and places hold the same.
        std::uint64_t version() const { return version_; }
        const std::vector<DevicePlace>& places() const { return places_; }

    private:
        friend class DeviceIndex;
        std::uint64_t version_ = 0;
        Folders folders_;
        std::shared_ptr<const std::map<Text, Text, text::Less>> loose_;
        std::vector<DevicePlace> places_;
    };

    static constexpr std::string_view placePrefix = "place:";

    // An empty index with the three default places; new identifiers come from `identifiers`.
    explicit DeviceIndex(core::IdentifierSource& identifiers = core::IdentifierSource::random());

    // The domain's place catalogue.
    std::vector<DevicePlace> places;

    // The phone path an identifier names, or absent.
    std::optional<std::string> path(std::string_view id) const;

    // The identifier of a path, made and stored on first request.
    Text id(std::string_view path);

    // Stores the folder's new listing and answers what changed against the cached one. When two entries
    // share a name, the first one counts and the others are ignored.
    Changes record(std::string_view folder, std::span<const Entry> entries);
    // What a listing shown to the system needs of an entry: the identifier of its path, and its name as the
    // index holds it, shared with the index.
    struct Shown {
        Text id;
        Text name;
    };
    // The same as record(), for a listing shown to the system, in one walk: answers only whether anything is
    // new, changed or gone, and `shown` gets, for each entry in the order given, its identifier (made now
    // where there is none, as id() would) and name or, for an entry whose name an earlier one already had,
    // empty texts.
    bool record(std::string_view folder, std::span<const Entry> entries, std::vector<Shown>& shown);

    // Carries the identifiers and cached listings of a moved or renamed item (and everything below it) over
    // to its new path. Whatever was still known at or below the new path is forgotten first.
    void moved(std::string_view from, std::string_view to);

    // Drops a deleted item from its parent's cached listing and forgets it and everything below it. Answers
    // the identifier the path had stored, if any.
    std::optional<Text> removed(std::string_view path);

    // Puts the entry into the folder's cached listing, if the folder has one.
    void added(const Entry& entry, std::string_view folder);

    const Folders& folders() const { return folders_; }

    // How many paths have a stored identifier.
    std::size_t identifierCount() const { return paths_->size(); }

    // Grows with every change of identifiers or listings (not of `places`, which is compared whole), so that
    // a saver can tell a copy it has written already.
    std::uint64_t version() const { return version_; }

    // The saved index file: {"paths": {...}, "ids": {...}, "folders": {...}, "places": [...]}, dates as
    // seconds since 2001-01-01, written as the platform's JSON writer writes it (members in byte order, no
    // spaces). Reading fails as a whole (std::invalid_argument) when a required member is missing or any
    // value has the wrong type; a missing or null "places" reads as the default places.
    Snapshot snapshot() const;
    std::string toJSON() const { return snapshot().toJSON(); }
    static DeviceIndex fromJSON(std::string_view json,
                                core::IdentifierSource& identifiers = core::IdentifierSource::random());
    // The same, read piece by piece (see SavedIndexReader), so that the file never has to be held whole:
    // `source` fills the span it is given with the file's next bytes and answers how many it put there, 0 at
    // the end.
    using JSONSource = std::function<std::size_t(std::span<char> into)>;
    static DeviceIndex readJSON(const JSONSource& source,
                                core::IdentifierSource& identifiers = core::IdentifierSource::random());

    friend bool operator==(const DeviceIndex& a, const DeviceIndex& b);

private:
    using Stored = Listing::Stored;
    using Entries = Listing::Entries;
    using Loose = std::map<Text, Text, text::Less>; // path → identifier
    // Identifiers found by any text, without making a shared one to look one up.
    struct IdentifierHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return Text::hashOf(id); }
        std::size_t operator()(const Text& id) const { return id.hash(); }
    };
    using Paths = std::unordered_map<Text, Text, IdentifierHash, std::equal_to<>>; // identifier → path

    // Where the identifier of a path is held: the entry of a cached listing when one holds the path, else
    // the loose map.
    struct Holder {
        Listing* listing = nullptr;
        std::size_t position = 0;
    };
    // The folder and the name of a path whose parent is that folder and which that folder's listing would
    // join back to the very same path; absent for paths no listing entry stands for ("x", "/a//b").
    static std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view path);
    // The position in a listing of the entry of an equivalent name, or where one would go.
    static std::size_t lowerBound(const Entries& entries, std::string_view name);
    // The position of the entry of an equivalent name; absent when there is none.
    static std::optional<std::size_t> positionOf(const Entries* entries, std::string_view name);
    Holder holderOf(std::string_view path);
    const Stored* storedFor(std::string_view path) const;
    Entries& changing(Listing& listing);
    Loose& changingLoose();
    Paths& changingPaths();

    // Records the listing; reports what changed into `report` and what is shown of the entries into `shown`,
    // either when given. Answers whether anything changed.
    bool record(std::string_view folder, std::span<const Entry> entries, std::vector<Shown>* shown,
                Changes* report);
    // A new identifier for the path, stored in `holder` (or loose when it holds none).
    Text make(std::string_view path, Holder holder);
    // The identifier of a place's root, when the path is one.
    std::optional<Text> placeId(std::string_view path) const;
    // Puts an identifier where its path's identifier belongs; the map from identifiers stays as it is.
    void place(const Text& path, const Text& id);
    // Stores an entry in a listing under its name, in place of an entry of an equivalent name (whose path's
    // identifier it keeps) or, for a new name, taking the loose identifier of its path.
    void store(const std::string& folder, Listing& listing, const Entry& entry);
    // Gives the entries of a listing that has come to another folder the loose identifiers of their paths.
    void adoptLoose(Folders::iterator listing);
    // Takes an entry out of a listing; its identifier, if any, becomes loose.
    void evict(Listing& listing, std::size_t position);
    void removeTree(std::string_view path);
    // Forgets the loose identifiers at or below `tree`, and the one a listing holds for `tree` itself, but
    // for those at or below `spared`.
    void forgetIdentifiers(std::string_view tree, std::optional<std::string_view> spared = std::nullopt);
    // Forgets a listing that goes with the tree at or below `tree`, and the identifiers it holds there but
    // for those at or below `spared`, which become loose.
    void dropListing(Folders::iterator listing, std::string_view tree,
                     std::optional<std::string_view> spared = std::nullopt);
    void move(std::string_view entryAt, std::string_view to);
    void forget(const Text& id);

    core::IdentifierSource* identifiers_;
    std::uint64_t version_ = 0;
    Folders folders_;
    std::shared_ptr<Loose> loose_;
    std::shared_ptr<Paths> paths_;
};

} // namespace tovi::files
