/*
 * Caches each folder's listing as a shared vector of items. Two open-addressing tables map names
 * and identifiers to positions, and a reverse map records the folder that lists each item. Readers
 * keep a snapshot of the vector, and a change copies it first when it is shared. Removed items
 * leave null slots until compaction renumbers the vector. store replaces a whole listing, put and
 * remove change one item, and find looks names up exactly, then by canonical equivalence.
 */
#include "ToviFiles/Mount/FolderListings.hpp"

#include "ToviFiles/Mount/Names.hpp"

#include <algorithm>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tovi::fileprovider {

namespace {

bool isASCII(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string decomposed(std::string_view name) {
    if (isASCII(name)) {
        return std::string(name);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // If ICU cannot give the normalizer or cannot normalize, the name is used unchanged, so it
    // matches only when spelt exactly.
    if (U_FAILURE(status)) {
        return std::string(name);
    }
    std::string result;
    nfd->normalize(icu::UnicodeString::fromUTF8(name), status).toUTF8String(result);
    return U_SUCCESS(status) ? result : std::string(name);
}

// Positions of a listing's items by one of their texts (the name or the identifier), by open addressing over
// a table at most half full. A slot holds the text's hash (SharedText::hash) and the position, so that a
// probe looks at an item's text only when the hashes agree.
class PositionTable {
public:
    // Rounds up to a power of two at least twice the count, never below 8, and only ever grows.
    // For example, 5 items give 16 slots and 3 give 8.
    void reserve(std::size_t count) {
        std::size_t capacity = 8;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        if (capacity > slots_.size()) {
            rehash(capacity);
        }
    }

    template <typename KeyOf>
    std::optional<std::uint32_t> find(std::string_view key, std::uint32_t hash, KeyOf keyOf) const {
        if (slots_.empty()) {
            return std::nullopt;
        }
        // Linear probing starts from the hash's low bits. At most half the slots are non-empty, so
        // an empty slot always ends the loop.
        for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
            const std::uint64_t slot = slots_[at];
            if (slot == empty) {
                return std::nullopt;
            }
            // Tombstones are passed over. The text is compared only when the stored upper 32 bits
            // equal the hash.
            if (slot != erased && static_cast<std::uint32_t>(slot >> 32) == hash &&
                keyOf(positionOf(slot)) == key) {
                return positionOf(slot);
            }
        }
    }

    void insert(std::uint32_t hash, std::uint32_t position) {
        // Erased slots count as used, so tombstones also trigger growth, and rehash drops them.
        // With 8 slots and 4 used, a fifth insert gives 10 > 8, and the table doubles to 16.
        if (2 * (used_ + 1) > slots_.size()) {
            rehash(std::max<std::size_t>(8, 2 * slots_.size()));
        }
        std::size_t at = hash & mask();
        // Takes the first empty or erased slot. insert does not check for an equal entry already
        // present.
        while (slots_[at] != empty && slots_[at] != erased) {
            at = (at + 1) & mask();
        }
        used_ += slots_[at] == empty ? 1 : 0;
        // The hash fills the upper 32 bits and the position plus 2 fills the lower ones, so 0 and
        // 1 stay free for empty and erased. Position 0 is stored as 2.
        slots_[at] = (std::uint64_t(hash) << 32) | (std::uint64_t(position) + 2);
    }

    // Finds the slot by position, not by text. It leaves a tombstone so that probes for entries
    // further along the chain still go past it.
    void erase(std::uint32_t hash, std::uint32_t position) {
        if (slots_.empty()) {
            return;
        }
        for (std::size_t at = hash & mask(); slots_[at] != empty; at = (at + 1) & mask()) {
            if (slots_[at] != erased && positionOf(slots_[at]) == position) {
                slots_[at] = erased;
                return;
            }
        }
    }

private:
    static constexpr std::uint64_t empty = 0;
    static constexpr std::uint64_t erased = 1;

    static std::uint32_t positionOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 2; }
    std::size_t mask() const { return slots_.size() - 1; }

    // Live slots move to a fresh table of the given size, which must be a power of two for the
    // mask. Tombstones stay behind, and used_ counts only live slots again.
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old(capacity, empty);
        old.swap(slots_);
        used_ = 0;
        for (const std::uint64_t slot : old) {
            if (slot != empty && slot != erased) {
                std::size_t at = (slot >> 32) & mask();
                while (slots_[at] != empty) {
                    at = (at + 1) & mask();
                }
                slots_[at] = slot;
                ++used_;
            }
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0; // slots not empty, erased ones included
};

} // namespace

struct FolderListings::Listing {
    std::shared_ptr<Items> items = std::make_shared<Items>();
    PositionTable byName;
    PositionTable byIdentifier;
    std::size_t removed = 0;  // null pointers in `items`
    std::size_t notASCII = 0; // names that are not ASCII, which alone can be equivalent to another spelling
    // By the decomposed form of each name that is not ASCII: the first position of each form. Made when a
    // lookup first needs it; dropped when an item leaves.
    std::optional<std::unordered_map<std::string, std::uint32_t>> canonical;
    std::int64_t takenAt = 0;
    std::optional<std::int64_t> answeredAt;

    std::string_view nameAt(std::uint32_t position) const { return (*items)[position]->filename(); }
    std::string_view identifierAt(std::uint32_t position) const {
        return (*items)[position]->itemIdentifier().rawValue;
    }
    std::optional<std::uint32_t> positionOfName(std::string_view name, std::uint32_t hash) const {
        return byName.find(name, hash, [this](std::uint32_t at) { return nameAt(at); });
    }
    std::optional<std::uint32_t> positionOfName(std::string_view name) const {
        return positionOfName(name, SharedText::hashOf(name));
    }
    std::optional<std::uint32_t> positionOfName(const SharedText& name) const {
        return positionOfName(name, name.hash());
    }
    std::optional<std::uint32_t> positionOf(const ItemIdentifier& identifier) const {
        return byIdentifier.find(identifier.rawValue, identifier.rawValue.hash(),
                                 [this](std::uint32_t at) { return identifierAt(at); });
    }

    // The items to change: copied first when an open folder reads them.
    Items& changing() {
        // Another owner means a reader holds the vector, so the change goes to a copy and the
        // reader's snapshot stays as it was.
        if (items.use_count() > 1) {
            items = std::make_shared<Items>(*items);
        }
        return *items;
    }

    // Appends at the end and indexes the item by name and identifier, without checking whether
    // either is listed already.
    void add(ItemPointer item) {
        Items& all = changing();
        const auto position = static_cast<std::uint32_t>(all.size());
        const SharedText& name = item->filename();
        byName.insert(name.hash(), position);
        byIdentifier.insert(item->itemIdentifier().rawValue.hash(), position);
        if (!isASCII(name)) {
            ++notASCII;
            if (canonical) {
                canonical->try_emplace(decomposed(name), position);
            }
        }
        all.push_back(std::move(item));
    }

    void erase(std::uint32_t position) {
        Items& all = changing();
        const ItemPointer item = std::move(all[position]);
        // The slot becomes null instead of leaving the vector, so the positions in both tables
        // stay right for every other item.
        all[position] = nullptr;
        byName.erase(item->filename().hash(), position);
        byIdentifier.erase(item->itemIdentifier().rawValue.hash(), position);
        if (!isASCII(item->filename())) {
            --notASCII;
            // The map may hold this position as the first of its form, so it is dropped and
            // rebuilt when next needed.
            canonical.reset();
        }
        // Compacts once more than 32 slots are null and they make up over half the vector. With
        // 100 slots, that is the 51st removal.
        if (++removed > 32 && 2 * removed > all.size()) {
            compact();
        }
    }

    // Drops the null pointers, once they are many.
    void compact() {
        Items kept;
        kept.reserve(items->size() - removed);
        // changing() copies a shared vector first, so the items are moved out of the copy and a
        // reader's snapshot keeps them.
        for (ItemPointer& item : changing()) {
            if (item) {
                kept.push_back(std::move(item));
            }
        }
        items = std::make_shared<Items>();
        byName = PositionTable();
        byIdentifier = PositionTable();
        byName.reserve(kept.size());
        byIdentifier.reserve(kept.size());
        removed = 0;
        notASCII = 0;
        canonical.reset();
        items->reserve(kept.size());
        // Re-adding in order numbers the survivors from 0 and rebuilds both tables and the count
        // of names that are not ASCII.
        for (ItemPointer& item : kept) {
            add(std::move(item));
        }
    }

    const std::unordered_map<std::string, std::uint32_t>& canonicalForms() {
        if (!canonical) {
            canonical.emplace();
            for (std::uint32_t position = 0; notASCII > 0 && position < items->size(); ++position) {
                if ((*items)[position] && !isASCII(nameAt(position))) {
                    canonical->try_emplace(decomposed(nameAt(position)), position);
                }
            }
        }
        return *canonical;
    }
};

FolderListings::FolderListings(const dispatch::Clock& clock, dispatch::Nanoseconds lifetime,
                               dispatch::Nanoseconds keptFresh)
    : clock_(clock), lifetime_(lifetime), keptFresh_(keptFresh) {}

FolderListings::~FolderListings() = default;

bool FolderListings::isShowableName(std::string_view name) {
    // Empty names, "." and "..", names with a slash or a NUL, and names for which
    // refusalOfLookupName does not answer 0 are never listed.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && refusalOfLookupName(name) == 0;
}

std::shared_ptr<const FolderListings::Items> FolderListings::store(const ItemIdentifier& folder,
                                                                   Items items) {
    std::unique_ptr<Listing>& held = listings_[folder];
    // A folder listed as it was (the same items under the same names, in the same order) keeps its tables,
    // which look the new items up as they did the old ones.
    if (held && held->removed == 0 && held->items->size() == items.size() &&
        std::ranges::equal(*held->items, items, [](const ItemPointer& before, const ItemPointer& now) {
            return before->itemIdentifier() == now->itemIdentifier() && before->filename() == now->filename();
        })) {
        // This path is reached only with no null slots and the same identifiers and names in the
        // same order. Both tables, the ASCII count, the canonical map and the folder map therefore
        // stay valid, and the old vector is handed back as replaced.
        held->takenAt = clock_.now();
        return std::exchange(held->items, std::make_shared<Items>(std::move(items)));
    }

    auto listing = std::make_unique<Listing>();
    listing->takenAt = clock_.now();
    listing->byName.reserve(items.size());
    listing->byIdentifier.reserve(items.size());
    // The items kept move to the front, in their order, so that a listing shown whole is not copied.
    Items& kept = *listing->items;
    kept = std::move(items);
    std::uint32_t count = 0;
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const SharedText& name = kept[index]->filename();
        // Unshowable names are dropped. For a name listed twice the first item wins, since the
        // table already holds it.
        if (!isShowableName(name) || listing->positionOfName(name)) {
            continue;
        }
        // Compacts in place: each kept item slides down to the next free index and is indexed
        // there.
        if (count != index) {
            kept[count] = std::move(kept[index]);
        }
        listing->byName.insert(name.hash(), count);
        listing->byIdentifier.insert(kept[count]->itemIdentifier().rawValue.hash(), count);
        listing->notASCII += isASCII(name) ? 0 : 1;
        ++count;
    }
    kept.resize(count);

    // Items listed again stay where they are known to be; only those gone from the folder are forgotten.
    std::shared_ptr<const Items> replaced;
    if (held) {
        for (const ItemPointer& item : *held->items) {
            // An item missing from the new listing loses its folder entry only if that entry still
            // names this folder. The item may have been put into another folder since.
            if (item && !listing->positionOf(item->itemIdentifier())) {
                if (auto where = folderOf_.find(item->itemIdentifier());
                    where != folderOf_.end() && where->second == folder) {
                    folderOf_.erase(where);
                }
            }
        }
        replaced = std::move(held->items);
    }
    folderOf_.reserve(folderOf_.size() + kept.size());
    for (const ItemPointer& item : kept) {
        folderOf_.insert_or_assign(item->itemIdentifier(), folder);
    }
    held = std::move(listing);
    return replaced;
}

std::shared_ptr<const FolderListings::Items> FolderListings::items(const ItemIdentifier& folder) const {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return nullptr;
    }
    return found->second->items;
}

bool FolderListings::isFresh(const ItemIdentifier& folder) const {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return false;
    }
    const Listing& listing = *found->second;
    const std::int64_t now = clock_.now();
    // The listing is fresh while it is younger than lifetime, or while its last answer lies within
    // keptFresh. With lifetime 5 and keptFresh 30, a listing taken 10 ago and answered 3 ago is
    // fresh.
    return now - listing.takenAt < lifetime_.count() ||
           (listing.answeredAt && now - *listing.answeredAt < keptFresh_.count());
}

void FolderListings::answered(const ItemIdentifier& folder) {
    // The folders it lies in are in use too: the kernel reaches it through them. Listings from the phone
    // could make a loop of folders, so the walk stops at the deepest path a phone can have.
    const std::int64_t now = clock_.now();
    // Walks up through folderOf_, marking each listed folder on the way. It stops at the first
    // folder whose parent is not known.
    const ItemIdentifier* at = &folder;
    for (int depth = 0; depth < 4096; ++depth) {
        if (auto found = listings_.find(*at); found != listings_.end()) {
            found->second->answeredAt = now;
        }
        const auto parent = folderOf_.find(*at);
        if (parent == folderOf_.end()) {
            return;
        }
        at = &parent->second;
    }
}

ItemPointer FolderListings::find(const ItemIdentifier& folder, std::string_view name) const {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return nullptr;
    }
    Listing& listing = *found->second;
    if (auto exact = listing.positionOfName(name)) {
        return (*listing.items)[*exact];
    }
    // Canonically equivalent names have one decomposed form: an ASCII name only its own, so it can only be
    // spelt exactly so.
    const std::string form = decomposed(name);
    std::optional<std::uint32_t> first;
    // The decomposed form can match a listed name that is itself stored decomposed. For an ASCII
    // name the form is the name itself, so this lookup is skipped.
    if (form != name) {
        first = listing.positionOfName(std::string_view(form));
    }
    if (listing.notASCII > 0) {
        const auto& forms = listing.canonicalForms();
        if (auto equivalent = forms.find(form); equivalent != forms.end()) {
            // The smaller position wins, so among equivalent listed names the one listed first is
            // found.
            first = std::min(first.value_or(equivalent->second), equivalent->second);
        }
    }
    return first ? (*listing.items)[*first] : nullptr;
}

ItemPointer FolderListings::fresh(const ItemIdentifier& identifier) const {
    auto folder = folderOf_.find(identifier);
    // An item is answered only while its folder's listing is fresh; otherwise the answer is null,
    // even when the listing still holds the item.
    if (folder == folderOf_.end() || !isFresh(folder->second)) {
        return nullptr;
    }
    const Listing& listing = *listings_.at(folder->second);
    const auto position = listing.positionOf(identifier);
    return position ? (*listing.items)[*position] : nullptr;
}

void FolderListings::put(const ItemPointer& item) {
    const ItemIdentifier identifier = item->itemIdentifier();
    // The item is first taken out of whichever folder listed it, so a moved item leaves its old
    // listing.
    remove(identifier);
    auto found = listings_.find(item->parentItemIdentifier());
    // When the parent is not listed or the name is never shown, the item is only forgotten.
    if (found == listings_.end() || !isShowableName(item->filename())) {
        return;
    }
    Listing& listing = *found->second;
    // An item of the same name has been replaced by this one.
    if (auto same = listing.positionOfName(item->filename())) {
        // Keeps names unique within the listing and also drops the old item's folder entry.
        remove((*listing.items)[*same]->itemIdentifier());
    }
    listing.add(item);
    folderOf_.insert_or_assign(identifier, item->parentItemIdentifier());
}

std::optional<std::pair<ItemIdentifier, SharedText>>
FolderListings::remove(const ItemIdentifier& identifier) {
    auto where = folderOf_.find(identifier);
    if (where == folderOf_.end()) {
        return std::nullopt;
    }
    const ItemIdentifier folder = where->second;
    // The folder entry goes even when the listing is gone or no longer holds the item.
    folderOf_.erase(where);
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return std::nullopt;
    }
    Listing& listing = *found->second;
    const auto position = listing.positionOf(identifier);
    if (!position) {
        return std::nullopt;
    }
    // The name is taken before erase, which moves the item out of its slot and may compact the
    // vector.
    SharedText name = (*listing.items)[*position]->filename();
    listing.erase(*position);
    return std::pair(folder, std::move(name));
}

void FolderListings::drop(const ItemIdentifier& folder) {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return;
    }
    // Only entries that still point at this folder are erased; an item since put elsewhere keeps
    // its place.
    for (const ItemPointer& item : *found->second->items) {
        if (item) {
            if (auto where = folderOf_.find(item->itemIdentifier());
                where != folderOf_.end() && where->second == folder) {
                folderOf_.erase(where);
            }
        }
    }
    listings_.erase(found);
}

} // namespace tovi::fileprovider
