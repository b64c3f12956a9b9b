#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/FileProvider/Item.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi::fileprovider {

// The last listing of each folder the kernel asked about, so that looking up a name does not ask the device
// each time. A listing is fresh for `lifetime` after it was taken, and for `keptFresh` after it last answered
// the kernel (a lookup, a stat, entries handed over with their attributes) or a listing below it did: a
// program that goes through a big folder entry by entry, or past it on every path it walks, then has it
// listed once, however long it takes. The host lists the folder again when it is not fresh. Items the host
// makes, renames or removes itself, and the changes the extension reports (which is how a change on the phone
// reaches a listing that is kept fresh), are put into the listings that hold them.
//
// A listing keeps the items as the extension handed them over, in their order, and finds them by name and by
// identifier through tables of positions: no name or identifier is copied. An open folder reads the same
// items (items() shares them); a change after that copies them first, so that what it reads stays as it was.
// Not locked: the host calls it under its names lock.
class FolderListings final {
public:
    // A listing's items in their order; an item taken out leaves a null pointer in its place, so that the
    // positions of the others stay what they were.
    using Items = std::vector<ItemPointer>;

    FolderListings(const dispatch::Clock& clock, dispatch::Nanoseconds lifetime,
                   dispatch::Nanoseconds keptFresh);
    ~FolderListings();
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;

    // Keeps the items of a folder in their order. Of several items with one name the first is kept; items
    // whose names no file system can show ("", ".", "..", a "/" or a zero byte inside, not UTF-8, over 255
    // bytes) are left out. Answers the items of the listing it replaces (null when there was none), so that
    // the caller can let them go outside its lock.
    std::shared_ptr<const Items> store(const ItemIdentifier& folder, Items items);

    // The items of a folder's listing, of any age; null when there is none.
    std::shared_ptr<const Items> items(const ItemIdentifier& folder) const;
    bool isFresh(const ItemIdentifier& folder) const;
    // The folder's listing has just answered the kernel: it stays fresh for `keptFresh` from now, and so do
    // the listings of the folders it lies in.
    void answered(const ItemIdentifier& folder);

    // The item of that name in the folder's listing: the one spelt with exactly these bytes, else the first
    // one whose name is canonically equivalent; null when the listing holds none or there is no listing.
    ItemPointer find(const ItemIdentifier& folder, std::string_view name) const;

    // The item as a fresh listing of its folder holds it; null when none does.
    ItemPointer fresh(const ItemIdentifier& identifier) const;

    // Puts an item into its parent's listing, if that is held: in place of the entry with its identifier or
    // its name, else at the end. The item leaves any other listing it was in (a move).
    void put(const ItemPointer& item);

    // Takes the item out of whichever listing holds it; answers the folder and the name it had.
    std::optional<std::pair<ItemIdentifier, SharedText>> remove(const ItemIdentifier& identifier);

    // Forgets a folder's listing.
    void drop(const ItemIdentifier& folder);

    // Whether a name can stand in a listing at all.
    static bool isShowableName(std::string_view name);

private:
    struct Listing;

    const dispatch::Clock& clock_;
    dispatch::Nanoseconds lifetime_;
    dispatch::Nanoseconds keptFresh_;
    std::unordered_map<ItemIdentifier, std::unique_ptr<Listing>> listings_;
    // Where each listed item stands: the folder that holds it.
    std::unordered_map<ItemIdentifier, ItemIdentifier> folderOf_;
};

} // namespace tovi::fileprovider
