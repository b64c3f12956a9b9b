// Changes of names: new folders, renames, removals, and the changes the extension reports.

#include "ToviFiles/Mount/ItemSnapshot.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"
#include "ToviFiles/Mount/Names.hpp"

#include <cerrno>
#include <future>
#include <linux/fs.h>

namespace tovi::fileprovider {

namespace {

// Gathers one change enumeration into a Result and hands it over once, through a promise. result()
// may be called only once. Only one of the two finish calls may come, because a second set_value
// on the promise throws.
class ChangeCollector final : public ChangeObserver {
public:
    struct Result {
        std::vector<ItemPointer> updated;
        std::vector<ItemIdentifier> deleted;
        SyncAnchor anchor;
        std::exception_ptr error;
    };

    std::future<Result> result() { return promise_.get_future(); }

    // Changes may arrive over several calls. Each batch is appended, which keeps the order in
    // which they arrived.
    void didUpdateItems(std::vector<ItemPointer> items) override {
        result_.updated.insert(result_.updated.end(), items.begin(), items.end());
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        result_.deleted.insert(result_.deleted.end(), identifiers.begin(), identifiers.end());
    }
    // The boolean argument is ignored. The collected changes are moved into the promise, so this
    // collector holds nothing afterwards.
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool) override {
        result_.anchor = std::move(anchor);
        promise_.set_value(std::move(result_));
    }
    // Anything collected before the error stays in the result, but changePass applies nothing when
    // an error is set.
    void finishEnumeratingWithError(std::exception_ptr error) override {
        result_.error = error;
        promise_.set_value(std::move(result_));
    }

private:
    Result result_;
    std::promise<Result> promise_;
};

// Builds the proposed item for a new entry. Only the parent, the name, the type and the
// modification time are filled in; the time is now, cut to Date's resolution.
std::shared_ptr<ItemSnapshot> templateItem(const ItemIdentifier& parent, std::string name,
                                           const ContentType& type) {
    auto item = std::make_shared<ItemSnapshot>();
    item->parent = parent;
    item->name = std::move(name);
    item->type = type;
    item->modified = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    return item;
}

} // namespace

// When folderForNew gives nothing, this method ends without sending a reply of its own.
void MountHost::Engine::mkdir(fuse_req_t request, Inode parent, std::string name) {
    auto folder = folderForNew(request, parent, name);
    if (!folder) {
        return;
    }
    // The parent's listing is refreshed first, so the existence check also sees names made
    // elsewhere since it was last read.
    withFreshListing(*folder, [this, request, parent, folder = *folder, name = std::move(name),
                               pending = outstanding.begin()](std::exception_ptr listingError) {
        std::string path;
        bool exists = false;
        {
            std::lock_guard lock(namesMutex);
            path = pathOf(parent, name);
            exists = !listingError && listings.find(folder, name) != nullptr;
        }
        if (listingError || exists) {
            // A listing failure is passed on as it is. A name that is already there becomes EEXIST
            // with no further detail.
            fail(request, listingError ? Failure::of(listingError) : Failure{EEXIST, {}}, "mkdir", path);
            return;
        }
        // Only the name, the parent and the modification date are proposed to the extension. The
        // extension's answer, not the template, is what goes into the listing.
        extension.createItem(
            templateItem(folder, name, ContentType::folder()),
            ItemFields::filename | ItemFields::parentItemIdentifier | ItemFields::contentModificationDate,
            std::nullopt, CreateItemOptions(),
            [this, request, path, pending](ItemPointer item, ItemFields, bool, std::exception_ptr error) {
                if (error || !item) {
                    fail(request, error, "mkdir", path);
                    return;
                }
                {
                    std::lock_guard lock(namesMutex);
                    // Putting the item into the listing lets a lookup that follows the reply find
                    // the new folder without another listing.
                    listings.put(item);
                }
                replyEntry(request, item);
            });
    });
}

// A rename or move: both folders' listings made fresh, the names looked up in them, one change asked of the
// extension, its answer taken into the names. Moving onto another entry's name is refused (no replacing), as
// is an exchange.
void MountHost::Engine::rename(fuse_req_t request, Inode parent, std::string name, Inode newParent,
                               std::string newName, unsigned flags) {
    // Exchange and whiteout are refused. RENAME_NOREPLACE passes and behaves like a plain rename,
    // since replacing is always refused below.
    if ((flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) != 0) {
        refuse(request, EINVAL);
        return;
    }
    // The destination is resolved before the source. Either one failing ends the method without
    // another reply here.
    const auto to = folderForNew(request, newParent, newName);
    if (!to) {
        return;
    }
    const auto from = folderFor(request, parent, name);
    if (!from) {
        return;
    }
    // This lambda runs once both listings are fresh, or with the first listing error.
    auto listed = [this, request, parent, from = *from, to = *to, name = std::move(name),
                   newName = std::move(newName),
                   pending = outstanding.begin()](std::exception_ptr listingError) {
        ItemPointer item;
        ItemPointer target;
        std::string path;
        {
            std::lock_guard lock(namesMutex);
            path = pathOf(parent, name);
            if (!listingError) {
                item = listings.find(from, name);
                target = listings.find(to, newName);
            }
        }
        if (listingError) {
            fail(request, listingError, "rename", path);
            return;
        }
        if (!item) {
            refuse(request, ENOENT);
            return;
        }
        // A target with the same identifier is allowed, as when the item is renamed onto a name
        // under which the listing already finds it.
        if (target && target->itemIdentifier() != item->itemIdentifier()) {
            refuse(request, EEXIST);
            return;
        }
        // For example, "a.txt" renamed to "b.txt" in the same folder sets only filename. The same
        // name moved to another folder sets only parentItemIdentifier. When neither applies, the
        // rename succeeds with no call to the extension.
        const ItemFields fields = (item->filename() != newName ? ItemFields::filename : ItemFields()) |
                                  (from != to ? ItemFields::parentItemIdentifier : ItemFields());
        if (fields == ItemFields()) {
            fuse_reply_err(request, 0);
            return;
        }
        // Each changed field needs its matching capability. For example, a move without
        // allowsReparenting is refused with EPERM before the extension is asked.
        const ItemCapabilities capabilities = item->capabilities();
        if ((fields.contains(ItemFields::filename) &&
             !capabilities.contains(ItemCapabilities::allowsRenaming)) ||
            (fields.contains(ItemFields::parentItemIdentifier) &&
             !capabilities.contains(ItemCapabilities::allowsReparenting))) {
            refuse(request, EPERM);
            return;
        }
        // The proposed change is a copy of the snapshot with only the name and the parent
        // replaced, sent with the old item's version.
        auto changed = std::make_shared<ItemSnapshot>(*item);
        changed->name = newName;
        changed->parent = to;
        extension.modifyItem(changed, item->itemVersion(), fields, std::nullopt, ModifyItemOptions(),
                             [this, request, item, to, newName, path,
                              pending](ItemPointer result, ItemFields, bool, std::exception_ptr error) {
                                 if (error || !result) {
                                     fail(request, error, "rename", path);
                                     return;
                                 }
                                 // An answer with the item as it was means that the item may not move.
                                 if (result->filename() == item->filename() &&
                                     result->parentItemIdentifier() == item->parentItemIdentifier() &&
                                     !(result->parentItemIdentifier() == to &&
                                       canonicallyEquivalent(result->filename(), newName))) {
                                     // The last clause of the condition spares a rename whose old
                                     // place already equals the target, with the names compared up
                                     // to canonical equivalence, so it is not refused.
                                     refuse(request, EPERM);
                                     return;
                                 }
                                 {
                                     std::lock_guard lock(namesMutex);
                                     // Both the node table and the listings take the result, so
                                     // the inode's name and the folder listing agree.
                                     nodes.update(result);
                                     listings.put(result);
                                 }
                                 fuse_reply_err(request, 0);
                             });
    };
    // The source listing is refreshed first and the destination second. An error in the first goes
    // straight to listed without refreshing the second.
    withFreshListing(*from, [this, to = *to, listed = std::move(listed)](std::exception_ptr error) mutable {
        if (error) {
            listed(error);
        } else {
            withFreshListing(to, std::move(listed));
        }
    });
}

// Serves both unlink and rmdir. The folder flag chooses the kind of entry expected and the name of
// the operation used in failure reports.
void MountHost::Engine::remove(fuse_req_t request, Inode parent, std::string name, bool folder) {
    auto container = folderFor(request, parent, name);
    if (!container) {
        return;
    }
    const std::string_view operation = folder ? "rmdir" : "unlink";
    withFreshListing(*container, [this, request, parent, container = *container, name = std::move(name),
                                  folder, operation,
                                  pending = outstanding.begin()](std::exception_ptr listingError) {
        ItemPointer item;
        std::string path;
        {
            std::lock_guard lock(namesMutex);
            path = pathOf(parent, name);
            if (!listingError) {
                item = listings.find(container, name);
            }
        }
        if (listingError) {
            fail(request, listingError, operation, path);
            return;
        }
        if (!item) {
            refuse(request, ENOENT);
            return;
        }
        // The kind must match: rmdir on a file gives ENOTDIR, and unlink on a folder gives EISDIR.
        if (isFolder(*item) != folder) {
            refuse(request, folder ? ENOTDIR : EISDIR);
            return;
        }
        if (!item->capabilities().contains(ItemCapabilities::allowsDeleting)) {
            refuse(request, EPERM);
            return;
        }
        // Without the recursive option a folder goes only when it is empty, as rmdir promises.
        const ItemIdentifier identifier = item->itemIdentifier();
        extension.deleteItem(identifier, item->itemVersion(), DeleteItemOptions(),
                             [this, request, identifier, path, operation, pending](std::exception_ptr error) {
                                 if (error) {
                                     fail(request, error, operation, path);
                                     return;
                                 }
                                 {
                                     std::lock_guard lock(namesMutex);
                                     // The same three steps are taken for deleted items in
                                     // takeChanges.
                                     listings.remove(identifier);
                                     listings.drop(identifier);
                                     downloads.forget(identifier);
                                 }
                                 fuse_reply_err(request, 0);
                             });
    });
}

// passMutex allows one change pass at a time. The pass blocks on the collector's future until the
// enumeration finishes. A failure to get an enumerator ends the pass silently. The anchor is
// advanced only when no error is reported, so a failed pass starts again from the same anchor next
// time.
void MountHost::Engine::changePass() {
    std::lock_guard passLock(passMutex);
    std::shared_ptr<Enumerator> enumerator;
    try {
        enumerator = extension.enumerator(ItemIdentifier::workingSet());
    } catch (...) {
        return;
    }
    auto collector = std::make_shared<ChangeCollector>();
    auto result = collector->result();
    SyncAnchor from;
    {
        std::lock_guard lock(namesMutex);
        from = anchor;
    }
    enumerator->enumerateChanges(collector, from);
    ChangeCollector::Result changes = result.get();
    // The enumerator is invalidated only after its result has been received.
    enumerator->invalidate();
    if (!changes.error) {
        takeChanges(changes.updated, changes.deleted, changes.anchor);
    }
}

// Takes the changes into the listings and the cache, and tells the kernel to look up again the names that
// changed and to forget the attributes and pages of the items that did.
void MountHost::Engine::takeChanges(const std::vector<ItemPointer>& updated,
                                    const std::vector<ItemIdentifier>& deleted, const SyncAnchor& reached) {
    // Names the kernel must look up again (with the child's inode where it is gone), and inodes whose
    // attributes and pages are out of date.
    struct Name {
        // When gone is 0, only the name's entry is invalidated. Otherwise the kernel is told that
        // this child inode was deleted.
        Inode parent;
        SharedText name;
        Inode gone = 0;
    };
    // The names and inodes are collected under namesMutex. All kernel notifications are sent after
    // the lock is released.
    std::vector<Name> names;
    std::vector<Inode> inodes;
    {
        std::lock_guard lock(namesMutex);
        // The new anchor is stored in the same locked section that applies the changes.
        anchor = reached;
        for (const ItemPointer& item : updated) {
            const ItemIdentifier identifier = item->itemIdentifier();
            // The old name is read before the node is updated. For example, an inode known as "a"
            // that now reports "b" invalidates "a" here and its new name below.
            if (auto inode = nodes.inodeOf(identifier)) {
                const NodeTable::Node& node = *nodes.find(*inode);
                // Nodes with a parent of 0 are skipped, since there is no entry to invalidate.
                if (node.parent != 0 && node.name != item->filename()) {
                    names.push_back({node.parent, node.name});
                }
            }
            listings.put(item);
            if (auto inode = nodes.update(item)) {
                // Resetting cachedPages makes the next keepsPages call for this inode return
                // false, so the kernel drops its pages on the next open.
                nodes.find(*inode)->cachedPages.reset();
                inodes.push_back(*inode);
            }
            downloads.forget(identifier);
            // The name under its new parent is invalidated too, so the kernel drops any entry it
            // cached for that name.
            if (auto parent = nodes.inodeOf(item->parentItemIdentifier())) {
                names.push_back({*parent, item->filename()});
            }
        }
        for (const ItemIdentifier& identifier : deleted) {
            const auto child = nodes.inodeOf(identifier);
            std::optional<Inode> parent;
            SharedText name;
            // The location is taken from the listings first. When the listings do not have it, it
            // comes from the node table, if the node has a parent.
            if (auto where = listings.remove(identifier)) {
                parent = nodes.inodeOf(where->first);
                name = where->second;
            } else if (child && nodes.find(*child)->parent != 0) {
                parent = nodes.find(*child)->parent;
                name = nodes.find(*child)->name;
            }
            listings.drop(identifier);
            downloads.forget(identifier);
            if (parent) {
                names.push_back({*parent, name, child.value_or(0)});
            }
        }
    }
    for (const Name& entry : names) {
        // notify_delete is tried when the child's inode is known. When that is not the case, or
        // the call returns nonzero, the plain entry invalidation is used instead.
        if (entry.gone == 0 || fuse_lowlevel_notify_delete(loop.session(), entry.parent, entry.gone,
                                                           entry.name.c_str(), entry.name.size()) != 0) {
            fuse_lowlevel_notify_inval_entry(loop.session(), entry.parent, entry.name.c_str(),
                                             entry.name.size());
        }
    }
    for (Inode inode : inodes) {
        // An offset and length of 0 invalidate the inode's attributes and all of its cached pages.
        fuse_lowlevel_notify_inval_inode(loop.session(), inode, 0, 0);
    }
}

} // namespace tovi::fileprovider
