/*
 * Default change reporting for enumerators that offer none: asking for changes fails with the
 * Cocoa feature-unsupported error, and the current sync anchor is answered as absent.
 */
#include "Platform/FileProvider/Enumerator.hpp"

#include "Platform/FileProvider/Error.hpp"

namespace tovi::fileprovider {

void Enumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) {
    observer->finishEnumeratingWithError(std::make_exception_ptr(
        Error::cocoa(Error::featureUnsupported, "The operation couldn't be completed.")));
}

void Enumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    completion(std::nullopt);
}

} // namespace tovi::fileprovider
