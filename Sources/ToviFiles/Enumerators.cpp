/*
 * Connects DeviceState's listings and change passes to the system's enumeration and change
 * observers. Every request goes through state.perform with two closures: work run against the
 * state, and an answer that gets either the result or an exception_ptr and forwards it to the
 * observer. A folder enumerator lists one container in a single page and reports that container's
 * changes. The working set lists nothing and reports changes across cached folders. The trash
 * always finishes empty.
 */
#include "ToviFiles/Enumerators.hpp"

namespace tovi::files {

namespace {

using fileprovider::ChangeObserver;
using fileprovider::EnumerationObserver;
using fileprovider::ItemIdentifier;
using fileprovider::SyncAnchor;

// Moves each pointer into the protocol's item type, leaving the source vector's pointers
// moved-from.
std::vector<fileprovider::ItemPointer> asItems(std::vector<DeviceState::ItemPointer>&& items) {
    return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
}

// One change pass on the state's queue: what changed, then the anchor as the pass left it.
void reportChanges(DeviceState& state, const std::optional<ItemIdentifier>& container,
                   std::shared_ptr<ChangeObserver> observer) {
    // An error ends the enumeration with no anchor. Otherwise updates are sent before deletions,
    // empty lists are skipped, and the pass always finishes at its anchor with moreComing false.
    state.perform(
        [observer](std::optional<DeviceState::Changes> changes, std::exception_ptr error) {
            if (error) {
                observer->finishEnumeratingWithError(error);
                return;
            }
            if (!changes->updated.empty()) {
                observer->didUpdateItems(asItems(std::move(changes->updated)));
            }
            if (!changes->deleted.empty()) {
                observer->didDeleteItemsWithIdentifiers(std::move(changes->deleted));
            }
            observer->finishEnumeratingChangesUpToSyncAnchor(changes->anchor, false);
        },
        [container](DeviceState& working) { return working.changes(container); });
}

// The completion receives only the anchor; any error perform passes alongside it is dropped.
void reportAnchor(DeviceState& state, std::function<void(std::optional<SyncAnchor>)> completion) {
    state.perform(
        [completion](std::optional<SyncAnchor> anchor, std::exception_ptr) { completion(anchor); },
        [](DeviceState& working) { return working.onQueue([&working] { return working.anchor(); }); });
}

// Finishing with no next page tells the observer that zero items make up the whole enumeration.
void finishWithoutItems(const std::shared_ptr<EnumerationObserver>& observer) {
    observer->finishEnumeratingUpToPage(std::nullopt);
}

} // namespace

FolderEnumerator::FolderEnumerator(DeviceState& state, ItemIdentifier container)
    : state_(state), container_(std::move(container)) {}

void FolderEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer, fileprovider::Page) {
    // The whole container in one page, whatever page was asked for.
    state_.perform(
        [observer](std::optional<std::vector<DeviceState::ItemPointer>> items, std::exception_ptr error) {
            if (error) {
                observer->finishEnumeratingWithError(error);
                return;
            }
            // All items go in one didEnumerateItems call, then a finish with no next page, so the
            // observer never asks for a second page.
            observer->didEnumerateItems(asItems(std::move(*items)));
            observer->finishEnumeratingUpToPage(std::nullopt);
        },
        [container = container_](DeviceState& state) { return state.list(container); });
}

void FolderEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) {
    // For the root container, changes returns only the current anchor.
    reportChanges(state_, container_, std::move(observer));
}

void FolderEnumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    reportAnchor(state_, std::move(completion));
}

WorkingSetEnumerator::WorkingSetEnumerator(DeviceState& state) : state_(state) {}

void WorkingSetEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer, fileprovider::Page) {
    finishWithoutItems(observer);
}

void WorkingSetEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) {
    // A missing container makes changes run a working-set pass over the folders the phone names,
    // or over all cached folders.
    reportChanges(state_, std::nullopt, std::move(observer));
}

void WorkingSetEnumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    reportAnchor(state_, std::move(completion));
}

void EmptyEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer, fileprovider::Page) {
    finishWithoutItems(observer);
}

} // namespace tovi::files
