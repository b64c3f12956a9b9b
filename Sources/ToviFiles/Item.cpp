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

ContentType typeOf(const DeviceIndex::Entry& entry) {
    if (entry.isFolder) {
        return ContentType::folder();
    }
    return ContentType::withFilenameExtension(fileprovider::pathExtension(entry.name), ContentType::data())
        .value_or(ContentType::data());
}

} // namespace

Item::Item(ItemIdentifier itemIdentifier, ItemIdentifier parentItemIdentifier, std::string filename,
           ContentType contentType, std::optional<std::int64_t> documentSize,
           std::optional<fileprovider::Date> contentModificationDate, ItemCapabilities capabilities,
           fileprovider::ItemVersion itemVersion)
    : itemIdentifier_(std::move(itemIdentifier)), parentItemIdentifier_(std::move(parentItemIdentifier)),
      filename_(std::move(filename)), contentType_(std::move(contentType)), documentSize_(documentSize),
      contentModificationDate_(contentModificationDate), capabilities_(capabilities),
      itemVersion_(std::move(itemVersion)) {}

Item::Item(std::string id, std::string parent, const DeviceIndex::Entry& entry)
    : Item(ItemIdentifier(std::move(id)), ItemIdentifier(std::move(parent)), entry.name, typeOf(entry),
           entry.isFolder ? std::nullopt : std::optional(entry.size),
           fileprovider::Date(std::chrono::duration<double>(entry.modified.sinceUnixEpoch())),
           fileCapabilities, version(entry.isFolder ? 0 : entry.size, entry.modified.sinceUnixEpoch())) {}

std::shared_ptr<const Item> Item::root(std::string name) {
    return std::make_shared<const Item>(ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer(),
                                        std::move(name), ContentType::folder(), std::nullopt, std::nullopt,
                                        ItemCapabilities::allowsReading, version(0, 0));
}

std::shared_ptr<const Item> Item::place(const DevicePlace& place) {
    return std::make_shared<const Item>(
        ItemIdentifier(std::string(DeviceIndex::placePrefix) + place.id), ItemIdentifier::rootContainer(),
        place.title, ContentType::folder(), std::nullopt, std::nullopt,
        ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting, version(0, 0));
}

fileprovider::ItemVersion Item::version(std::int64_t size, double secondsSince1970) {
    char seconds[400];
    const auto written =
        std::to_chars(seconds, seconds + sizeof seconds, secondsSince1970, std::chars_format::fixed);
    std::string text = std::to_string(size) + "-" + std::string(seconds, written.ptr);
    if (std::string_view(seconds, written.ptr).find('.') == std::string_view::npos) {
        text += ".0";
    }
    return fileprovider::ItemVersion{text, text};
}

} // namespace tovi::files
