#pragma once

#include "Platform/FileProvider/Item.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::fileprovider {

// The state of a domain at one moment, as the extension reports it; the system hands back the last one it
// got when it asks what changed since.
using SyncAnchor = std::string;

// Where an enumeration of items starts or goes on.
using Page = std::string;
// The first page, with the items sorted by date or by name.
inline const Page initialPageSortedByDate = Page(1, '\0');
inline const Page initialPageSortedByName = Page(1, '\1');

// Receives the items of one enumeration: any number of didEnumerateItems calls, then one finish call.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPointer> items) = 0;
    // Absent: there is no further page.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// Receives what changed since an anchor: updates and deletions, then one finish call.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPointer> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// Enumerates one container (or the working set) for the system. The calls return at once; the observers
// hear the answers later, on whichever thread the work ran.
class Enumerator {
public:
    virtual ~Enumerator() = default;

    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page startingAt) = 0;

    // Enumerators that do not report changes leave these two alone: the system then never asks them.
    virtual bool offersChanges() const { return false; }
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from);
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion);
};

} // namespace tovi::fileprovider
