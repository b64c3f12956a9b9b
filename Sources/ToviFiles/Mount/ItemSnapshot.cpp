/*
 * Copies each property an item reports into the snapshot's plain fields, and decides whether an
 * item is a folder from its content type, an item without one never counting as a folder.
 */
#include "ToviFiles/Mount/ItemSnapshot.hpp"

namespace tovi::fileprovider {

ItemSnapshot::ItemSnapshot(const ItemProtocol& item)
    : identifier(item.itemIdentifier()), parent(item.parentItemIdentifier()), name(item.filename()),
      type(item.contentType()), size(item.documentSize()), modified(item.contentModificationDate()),
      itemCapabilities(item.capabilities()), version(item.itemVersion()) {}

bool isFolder(const ItemProtocol& item) {
    const auto type = item.contentType();
    return type && type->conforms(ContentType::directory());
}

} // namespace tovi::fileprovider
