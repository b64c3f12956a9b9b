/*
 * Builds the file provider's items for the root, places and index entries, and their version
 * strings. Entry items carry full file capabilities, and their type comes from the name's
 * extension. The root can only be read, and places can be read and written. inFolder puts a
 * folder's items in one shared block and hands out pointers that keep the block alive.
 */
#include "ToviFiles/Item.hpp"

#include <charconv>

namespace tovi::files {

namespace {

using fileprovider::ContentType;
using fileprovider::ItemCapabilities;
using fileprovider::ItemIdentifier;

const ItemCapabilities fileCapabilities = ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting |
                                          ItemCapabilities::allowsReparenting |
                                          ItemCapabilities::allowsRenaming | ItemCapabilities::allowsDeleting;

// An extension with no known type, or no extension, gives the generic data type.
ContentType typeOf(const DeviceIndex::Entry& entry) {
    if (entry.isFolder) {
        return ContentType::folder();
    }
    return ContentType::withFilenameExtension(fileprovider::pathExtension(entry.name), ContentType::data())
        .value_or(ContentType::data());
}

} // namespace

Item::Item(ItemIdentifier itemIdentifier, ItemIdentifier parentItemIdentifier, Text filename,
           ItemCapabilities capabilities)
    : itemIdentifier_(std::move(itemIdentifier)), parentItemIdentifier_(std::move(parentItemIdentifier)),
      filename_(std::move(filename)), contentType_(ContentType::folder()), capabilities_(capabilities) {}

Item::Item(Text id, Text parent, const DeviceIndex::Entry& entry)
    : Item(std::move(id), std::move(parent), entry, typeOf(entry)) {}

// Folders get no document size. The modification time becomes a double count of seconds since
// 1970.
Item::Item(Text id, Text parent, const DeviceIndex::Entry& entry, ContentType type)
    : itemIdentifier_(std::move(id)), parentItemIdentifier_(std::move(parent)), filename_(entry.name),
      contentType_(type), documentSize_(entry.isFolder ? std::nullopt : std::optional(entry.size)),
      contentModificationDate_(
          fileprovider::Date(std::chrono::duration<double>(entry.modified.sinceUnixEpoch()))),
      capabilities_(fileCapabilities) {}

std::vector<std::shared_ptr<const Item>> Item::inFolder(const Text& parent,
                                                        std::span<const DeviceIndex::Entry> entries,
                                                        std::span<const DeviceIndex::Shown> shown) {
    // Every item of the folder lives in this one vector. Each pointer below shares ownership of
    // the whole block, so it lasts while any item is held.
    auto block = std::make_shared<std::vector<Item>>();
    block->reserve(entries.size());
    // The files of a folder mostly share a few extensions: the type of the last one is kept at hand.
    std::string_view extension;
    std::optional<ContentType> type;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // shown runs in step with entries and must have at least as many elements. An entry with
        // an empty id is not listed.
        if (shown[index].id.empty()) {
            continue;
        }
        // The entry is copied, so the displayed name replaces the index's name only in the item.
        DeviceIndex::Entry entry = entries[index];
        entry.name = shown[index].name;
        const std::string_view name = shown[index].name;
        // For a.jpg, b.jpg, c.png the type is looked up for a and c, and b reuses a's. Folders
        // skip the lookup.
        if (!entry.isFolder && (!type || fileprovider::pathExtension(name) != extension)) {
            extension = fileprovider::pathExtension(name);
            type = typeOf(entry);
        }
        block->emplace_back(shown[index].id, parent, entry, entry.isFolder ? ContentType::folder() : *type);
    }
    std::vector<std::shared_ptr<const Item>> items;
    items.reserve(block->size());
    for (const Item& item : *block) {
        // The aliasing constructor points at one element while owning the block.
        items.emplace_back(block, &item);
    }
    return items;
}

std::shared_ptr<const Item> Item::root(std::string name) {
    // The root is its own parent.
    return std::make_shared<const Item>(ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer(),
                                        Text(name), ItemCapabilities::allowsReading);
}

std::shared_ptr<const Item> Item::place(const DevicePlace& place) {
    // A place's identifier is placePrefix followed by the place's id.
    return std::make_shared<const Item>(ItemIdentifier(std::string(DeviceIndex::placePrefix) + place.id),
                                        ItemIdentifier::rootContainer(), Text(place.title),
                                        ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting);
}

fileprovider::ItemVersion Item::itemVersion() const {
    // A folder counts as size 0, and an item with no date counts as 0 seconds.
    return version(documentSize_.value_or(0),
                   contentModificationDate_ ? contentModificationDate_->time_since_epoch().count() : 0.0);
}

fileprovider::ItemVersion Item::version(std::int64_t size, double secondsSince1970) {
    // 400 characters hold any double in fixed notation, whose longest form has over 300 digits.
    char seconds[400];
    const auto written =
        std::to_chars(seconds, seconds + sizeof seconds, secondsSince1970, std::chars_format::fixed);
    std::string text = std::to_string(size) + "-" + std::string(seconds, written.ptr);
    // The shortest fixed form drops a zero fraction. Size 12 at 100 seconds gives "12-100", made
    // "12-100.0", while 3.5 seconds gives "12-3.5".
    if (std::string_view(seconds, written.ptr).find('.') == std::string_view::npos) {
        text += ".0";
    }
    // The same text is used as both halves of the version.
    return fileprovider::ItemVersion{text, text};
}

} // namespace tovi::files
