#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/FileProvider/Item.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi::fileprovider {

// The last listing of each folder the kernel asked about, so that looking up a name does not ask the device
// each time. A listing is fresh for `lifetime` after it was taken; the host lists the folder again when it
// is not. Items the host makes, renames or removes itself, and the changes the extension reports, are put
// into the listings that hold them.
class FolderListings final {
public:
    FolderListings(const dispatch::Clock& clock, dispatch::Nanoseconds lifetime);

    // Keeps the items of a folder in their order. Of several items with one name the first is kept; items
    // whose names no file system can show ("", ".", "..", a "/" or a zero byte inside, not UTF-8, over 255
    // bytes) are left out.
    void store(const ItemIdentifier& folder, const std::vector<ItemPointer>& items);

    // The items of a folder's listing, of any age; absent when there is none.
    std::optional<std::vector<ItemPointer>> items(const ItemIdentifier& folder) const;
    bool isFresh(const ItemIdentifier& folder) const;

    // The item of that name in the folder's listing: the one spelt with exactly these bytes, else one whose
    // name is canonically equivalent; null when the listing holds none or there is no listing.
    ItemPointer find(const ItemIdentifier& folder, std::string_view name) const;

    // The item as a fresh listing of its folder holds it; null when none does.
    ItemPointer fresh(const ItemIdentifier& identifier) const;

    // Puts an item into its parent's listing, if that is held: in place of the entry with its identifier or
    // its name, else at the end. The item leaves any other listing it was in (a move).
    void put(const ItemPointer& item);

    // Takes the item out of whichever listing holds it; answers the folder and the name it had.
    std::optional<std::pair<ItemIdentifier, std::string>> remove(const ItemIdentifier& identifier);

    // Forgets a folder's listing.
    void drop(const ItemIdentifier& folder);

    // Whether a name can stand in a listing at all.
    static bool isShowableName(std::string_view name);

private:
    struct Listing {
        std::vector<ItemPointer> items; // in the order of the listing
        std::unordered_map<std::string, ItemPointer> byName;
        // By the decomposed form of the name; the first item of each form.
        std::unordered_map<std::string, ItemPointer> byCanonicalName;
        std::int64_t takenAt = 0;

        void add(const ItemPointer& item);
        void erase(std::size_t index);
        std::optional<std::size_t> indexOf(const ItemIdentifier& identifier) const;
    };

    const dispatch::Clock& clock_;
    dispatch::Nanoseconds lifetime_;
    std::unordered_map<ItemIdentifier, Listing> listings_;
    // Where each listed item stands: the folder that holds it.
    std::unordered_map<ItemIdentifier, ItemIdentifier> folderOf_;
};

} // namespace tovi::fileprovider
