/*
 * Caches per-folder listings, each indexing its items both by exact name and by the NFD-decomposed
 * name, so that differently composed spellings of one name find the same item. folderOf_ maps
 * every listed item back to its folder, which lets put, remove and fresh reach an item without
 * scanning all listings. store, put, remove and drop each update listings_ and folderOf_ together
 * so that the two agree. Age is judged against the injected clock.
 */
#include "Platform/FileProvider/FolderListings.hpp"

#include "Platform/FileProvider/Names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tovi::fileprovider {

namespace {

// Pure ASCII is its own NFD, so ICU is skipped. When ICU fails, the raw bytes are used, and the
// name then only matches itself. For example, "é" written as U+00E9 or as "e" plus U+0301 yields
// the same decomposed string.
std::string decomposed(std::string_view name) {
    bool ascii = true;
    for (char c : name) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        return std::string(name);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return std::string(name);
    }
    std::string result;
    nfd->normalize(icu::UnicodeString::fromUTF8(name), status).toUTF8String(result);
    return U_SUCCESS(status) ? result : std::string(name);
}

} // namespace

FolderListings::FolderListings(const dispatch::Clock& clock, dispatch::Nanoseconds lifetime)
    : clock_(clock), lifetime_(lifetime) {}

bool FolderListings::isShowableName(std::string_view name) {
    // A nonzero result from refusalOfLookupName also keeps the name out.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && refusalOfLookupName(name) == 0;
}

// byName.emplace does not replace an existing key, so callers must ensure the name is not already
// held; store checks this and put removes the same-named item first. try_emplace keeps the first
// item for each decomposed form.
void FolderListings::Listing::add(const ItemPointer& item) {
    std::string name = item->filename();
    byCanonicalName.try_emplace(decomposed(name), item);
    byName.emplace(std::move(name), item);
    items.push_back(item);
}

void FolderListings::Listing::erase(std::size_t index) {
    const ItemPointer item = items[index];
    const std::string name = item->filename();
    byName.erase(name);
    // The canonical entry is removed only when it belongs to this item; otherwise another item
    // sharing the decomposed form would lose its entry.
    if (auto canonical = byCanonicalName.find(decomposed(name));
        canonical != byCanonicalName.end() && canonical->second == item) {
        byCanonicalName.erase(canonical);
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> FolderListings::Listing::indexOf(const ItemIdentifier& identifier) const {
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (items[index]->itemIdentifier() == identifier) {
            return index;
        }
    }
    return std::nullopt;
}

// The old listing's items are unmapped first, so that items missing from the new listing no longer
// point at this folder.
void FolderListings::store(const ItemIdentifier& folder, const std::vector<ItemPointer>& items) {
    if (auto old = listings_.find(folder); old != listings_.end()) {
        for (const ItemPointer& item : old->second.items) {
            folderOf_.erase(item->itemIdentifier());
        }
    }
    Listing listing;
    listing.takenAt = clock_.now();
    listing.items.reserve(items.size());
    listing.byName.reserve(items.size());
    listing.byCanonicalName.reserve(items.size());
    folderOf_.reserve(folderOf_.size() + items.size());
    for (const ItemPointer& item : items) {
        const std::string name = item->filename();
        // Of two items with one name, the later one is skipped and is not mapped in folderOf_.
        if (isShowableName(name) && !listing.byName.contains(name)) {
            folderOf_[item->itemIdentifier()] = folder;
            listing.add(item);
        }
    }
    listings_[folder] = std::move(listing);
}

std::optional<std::vector<ItemPointer>> FolderListings::items(const ItemIdentifier& folder) const {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return std::nullopt;
    }
    return found->second.items;
}

bool FolderListings::isFresh(const ItemIdentifier& folder) const {
    auto found = listings_.find(folder);
    // The comparison is strict, so a listing whose age equals the lifetime is already stale.
    return found != listings_.end() && clock_.now() - found->second.takenAt < lifetime_.count();
}

ItemPointer FolderListings::find(const ItemIdentifier& folder, std::string_view name) const {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return nullptr;
    }
    const Listing& listing = found->second;
    // Exact bytes take priority; the decomposed form is only a fallback.
    if (auto exact = listing.byName.find(std::string(name)); exact != listing.byName.end()) {
        return exact->second;
    }
    auto canonical = listing.byCanonicalName.find(decomposed(name));
    return canonical == listing.byCanonicalName.end() ? nullptr : canonical->second;
}

ItemPointer FolderListings::fresh(const ItemIdentifier& identifier) const {
    auto folder = folderOf_.find(identifier);
    // An item that is known but sits in a stale listing answers null, just like an unknown item.
    if (folder == folderOf_.end() || !isFresh(folder->second)) {
        return nullptr;
    }
    const Listing& listing = listings_.at(folder->second);
    const auto index = listing.indexOf(identifier);
    return index ? listing.items[*index] : nullptr;
}

void FolderListings::put(const ItemPointer& item) {
    const ItemIdentifier identifier = item->itemIdentifier();
    // Removing first takes the item out of its old folder and old name, which is what makes a
    // rename or move work. If the new parent has no listing, or the name is not showable, the item
    // simply leaves the listings.
    remove(identifier);
    auto found = listings_.find(item->parentItemIdentifier());
    if (found == listings_.end() || !isShowableName(item->filename())) {
        return;
    }
    Listing& listing = found->second;
    // An item of the same name has been replaced by this one.
    if (auto same = listing.byName.find(item->filename()); same != listing.byName.end()) {
        // remove only erases inside listings, never an entry of listings_, so found and listing
        // stay valid. Afterwards add appends the item at the end of the listing.
        remove(same->second->itemIdentifier());
    }
    listing.add(item);
    folderOf_[identifier] = item->parentItemIdentifier();
}

std::optional<std::pair<ItemIdentifier, std::string>>
FolderListings::remove(const ItemIdentifier& identifier) {
    auto where = folderOf_.find(identifier);
    if (where == folderOf_.end()) {
        return std::nullopt;
    }
    const ItemIdentifier folder = where->second;
    // The mapping goes first, so a stale entry is cleared even when its listing has already gone.
    folderOf_.erase(where);
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return std::nullopt;
    }
    Listing& listing = found->second;
    auto index = listing.indexOf(identifier);
    if (!index) {
        return std::nullopt;
    }
    std::string name = listing.items[*index]->filename();
    listing.erase(*index);
    return std::pair(folder, std::move(name));
}

void FolderListings::drop(const ItemIdentifier& folder) {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
        return;
    }
    for (const ItemPointer& item : found->second.items) {
        // Unmapping the items keeps fresh and remove from pointing at a listing that no longer
        // exists.
        folderOf_.erase(item->itemIdentifier());
    }
    listings_.erase(found);
}

} // namespace tovi::fileprovider
