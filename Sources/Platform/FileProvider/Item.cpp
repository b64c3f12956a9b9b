/*
 * Defines the system's three reserved item identifiers. Each is built once, on first use, as a
 * function-local static and returned by reference, so every call gets the same object.
 */
#include "Platform/FileProvider/Item.hpp"

namespace tovi::fileprovider {

const ItemIdentifier& ItemIdentifier::rootContainer() {
    static const ItemIdentifier identifier("NSFileProviderRootContainerItemIdentifier");
    return identifier;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
    static const ItemIdentifier identifier("NSFileProviderWorkingSetContainerItemIdentifier");
    return identifier;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
    static const ItemIdentifier identifier("NSFileProviderTrashContainerItemIdentifier");
    return identifier;
}

} // namespace tovi::fileprovider
