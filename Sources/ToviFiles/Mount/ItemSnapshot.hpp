#pragma once

#include "Platform/FileProvider/Item.hpp"

namespace tovi::fileprovider {

// An item held as plain values: what the system builds as a template for a new item or as the changed form of
// an existing one, and what tests hand around.
struct ItemSnapshot final : ItemProtocol {
    ItemIdentifier identifier;
    ItemIdentifier parent;
    SharedText name;
    std::optional<ContentType> type;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    ItemCapabilities itemCapabilities = ItemCapabilities::allowsReading;
    ItemVersion version;

    ItemSnapshot() = default;
    // A copy of what `item` says about itself.
    explicit ItemSnapshot(const ItemProtocol& item);

    const ItemIdentifier& itemIdentifier() const override { return identifier; }
    const ItemIdentifier& parentItemIdentifier() const override { return parent; }
    const SharedText& filename() const override { return name; }
    std::optional<ContentType> contentType() const override { return type; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    ItemCapabilities capabilities() const override { return itemCapabilities; }
    ItemVersion itemVersion() const override { return version; }
};

// Whether the system shows the item as a folder.
bool isFolder(const ItemProtocol& item);

} // namespace tovi::fileprovider
