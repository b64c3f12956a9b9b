// Names and folders: lookups, attributes, listings, new folders, renames, removals and change passes.

#include "Platform/FileProvider/ItemSnapshot.hpp"
#include "Platform/FileProvider/MountHostEngine.hpp"
#include "Platform/FileProvider/Names.hpp"

#include <cerrno>
#include <future>
#include <linux/fs.h>

namespace tovi::fileprovider {

namespace {

// Collects the pages of one enumeration and hands the whole listing over at its end.
class ListingCollector final : public EnumerationObserver,
                               public std::enable_shared_from_this<ListingCollector> {
public:
    using Done = std::function<void(std::vector<ItemPointer> items, std::exception_ptr error)>;

    // Takes the folder's enumerator and the callback that receives the whole listing; the
    // enumerator's pages are read only after start.
    ListingCollector(std::shared_ptr<Enumerator> enumerator, Done done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    // Needs the collector to be owned by a shared_ptr, as shared_from_this does; list builds it
    // with make_shared and keeps no pointer of its own, so the collector lives on through the
    // pointer handed to the enumerator here and again for every further page.
    void start() { enumerator_->enumerateItems(shared_from_this(), initialPageSortedByName); }

    // Pages are appended in the order they arrive, so the listing keeps the order the enumerator
    // gives, sorted by name from the first page on.
    void didEnumerateItems(std::vector<ItemPointer> items) override {
        items_.insert(items_.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
    }

    // A next page asks the same enumerator for it with this same collector, so pages pile up in
    // `items_` across calls; only the absence of a next page ends the listing.
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
        if (nextPage) {
            enumerator_->enumerateItems(shared_from_this(), *nextPage);
            return;
        }
        finish(nullptr);
    }

    void finishEnumeratingWithError(std::exception_ptr error) override { finish(error); }

private:
    // The enumerator is invalidated before the listing is handed over. `done_` is moved out first,
    // so the collector no longer holds the callback, or what it captures (such as an outstanding
    // count), once it has run. On failure the pages already gathered are thrown away and the
    // callback gets an empty list.
    void finish(std::exception_ptr error) {
        enumerator_->invalidate();
        auto done = std::move(done_);
        done(error ? std::vector<ItemPointer>{} : std::move(items_), error);
    }

    std::shared_ptr<Enumerator> enumerator_;
    Done done_;
    // Every item of every page so far, in arrival order.
    std::vector<ItemPointer> items_;
};

// Gathers the updates and deletions of one change enumeration and delivers them, with the new
// anchor or the error, through a promise, so that changePass can block on the matching future
// until the enumeration ends.
class ChangeCollector final : public ChangeObserver {
public:
    struct Result {
        std::vector<ItemPointer> updated;
        std::vector<ItemIdentifier> deleted;
        SyncAnchor anchor;
        std::exception_ptr error;
    };

    // A promise gives out its future once; changePass takes it before starting the enumeration, so
    // no answer can come first.
    std::future<Result> result() { return promise_.get_future(); }

    void didUpdateItems(std::vector<ItemPointer> items) override {
        result_.updated.insert(result_.updated.end(), items.begin(), items.end());
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        result_.deleted.insert(result_.deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool) override {
        result_.anchor = std::move(anchor);
        promise_.set_value(std::move(result_));
    }
    // Whatever was gathered before the error still rides along in the result, but changePass
    // ignores it and keeps its old anchor.
    void finishEnumeratingWithError(std::exception_ptr error) override {
        result_.error = error;
        promise_.set_value(std::move(result_));
    }

private:
    Result result_;
    std::promise<Result> promise_;
};

// Builds the snapshot of an item about to be created: parent, name, type and a modification time
// of now, cut to the precision of Date. mkdir marks exactly these fields as set when it hands the
// snapshot to the extension.
std::shared_ptr<ItemSnapshot> templateItem(const ItemIdentifier& parent, std::string name,
                                           const ContentType& type) {
    auto item = std::make_shared<ItemSnapshot>();
    item->parent = parent;
    item->name = std::move(name);
    item->type = type;
    item->modified = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    return item;
}

// A stable stand-in for the inode number of an entry that plain readdir shows before any lookup.
Inode placeholderInode(const ItemIdentifier& identifier) {
    // Setting bit 63 keeps the number nonzero; the same identifier gives the same number for as
    // long as the process runs, since std::hash of a value does not change within a run. A hash of
    // 0x15 gives 0x8000000000000015.
    return std::hash<ItemIdentifier>()(identifier) | (Inode(1) << 63);
}

} // namespace

// One enumeration per folder at a time: the caller that creates the entry in `listingsUnderWay`
// starts it, and later callers only add their waiter and return. The entry exists exactly while an
// enumeration for that folder is running.
void MountHost::Engine::list(const ItemIdentifier& folder, ListingWaiter done) {
    {
        std::lock_guard lock(mutex);
        auto [waiting, first] = listingsUnderWay.try_emplace(folder);
        waiting->second.push_back(std::move(done));
        if (!first) {
            return;
        }
    }
    // The outstanding count taken here holds the host up until every waiter has been answered. On
    // failure the old listing stays as it was; on success the listing and the node table both
    // learn the items.
    auto finish = [this, folder, pending = outstanding.begin()](std::vector<ItemPointer> items,
                                                                std::exception_ptr error) {
        std::vector<ListingWaiter> waiters;
        {
            std::lock_guard lock(mutex);
            if (!error) {
                listings.store(folder, items);
                for (const ItemPointer& item : items) {
                    nodes.update(item);
                }
            }
            // Taking the waiters and erasing the entry under one lock means that a list call
            // coming later starts a new enumeration instead of joining one that has already been
            // delivered. The waiters run after the lock is released because they take `mutex`
            // themselves, and std::mutex cannot be locked twice by one thread.
            waiters = std::move(listingsUnderWay[folder]);
            listingsUnderWay.erase(folder);
        }
        for (auto& waiter : waiters) {
            waiter(error);
        }
    };
    std::shared_ptr<Enumerator> enumerator;
    // The extension may throw instead of giving an enumerator; the error then goes to every
    // waiter, including those that joined between the unlock above and here.
    try {
        enumerator = extension.enumerator(folder);
    } catch (...) {
        finish({}, std::current_exception());
        return;
    }
    std::make_shared<ListingCollector>(std::move(enumerator), std::move(finish))->start();
}

// The freshness check and the listing are not under one lock, so a listing can go stale in
// between; when it is fresh, `done` runs at once on the calling thread with no error.
void MountHost::Engine::withFreshListing(const ItemIdentifier& folder, ListingWaiter done) {
    bool fresh;
    {
        std::lock_guard lock(mutex);
        fresh = listings.isFresh(folder);
    }
    if (fresh) {
        done(nullptr);
    } else {
        list(folder, std::move(done));
    }
}

// folderFor answers the request itself when it gives nothing, so this returns without a reply. A
// listing failure is reported against the parent's path, since the child may not exist.
void MountHost::Engine::lookup(fuse_req_t request, Inode parent, std::string name) {
    auto folder = folderFor(request, parent, name);
    if (!folder) {
        return;
    }
    withFreshListing(*folder, [this, request, parent, folder = *folder, name = std::move(name),
                               pending = outstanding.begin()](std::exception_ptr error) {
        ItemPointer item;
        std::string path;
        {
            std::lock_guard lock(mutex);
            if (error) {
                path = pathOf(parent);
            } else {
                item = listings.find(folder, name);
            }
        }
        if (error) {
            fail(request, error, "list", path);
        } else if (item) {
            replyEntry(request, item);
        } else {
            replyNoEntry(request);
        }
    });
}

// Answers from the node table for the root, from a fresh listing when one holds the item, and
// otherwise asks the extension for the item.
void MountHost::Engine::getattr(fuse_req_t request, Inode inode) {
    ItemIdentifier identifier;
    ItemPointer known;
    {
        std::lock_guard lock(mutex);
        const NodeTable::Node* node = nodes.find(inode);
        if (node == nullptr) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        // The root stays what it was: its name and nothing more.
        if (inode == NodeTable::rootInode && node->item) {
            const struct stat attributes = attributesOf(inode, node->item);
            fuse_reply_attr(request, &attributes, seconds(options.attributeTimeout));
            return;
        }
        identifier = node->identifier;
        known = listings.fresh(identifier);
    }
    // What a fresh listing holds is as recent as what the extension would say, and needs none of its time.
    if (known) {
        replyAttributes(request, inode, known);
        return;
    }
    // An answer with neither an item nor an error is turned into the no-such-item error, so the
    // kernel always gets a failure rather than an empty reply.
    extension.item(identifier, [this, request, inode,
                                pending = outstanding.begin()](ItemPointer item, std::exception_ptr error) {
        if (error || !item) {
            std::string path;
            {
                std::lock_guard lock(mutex);
                path = pathOf(inode);
            }
            fail(request, error ? error : std::make_exception_ptr(Error::provider(Error::noSuchItem)), "stat",
                 path);
            return;
        }
        {
            std::lock_guard lock(mutex);
            nodes.update(item);
            // The root's item is never put into a folder listing; only the node table learns it.
            if (inode != NodeTable::rootInode) {
                listings.put(item);
            }
        }
        replyAttributes(request, inode, item);
    });
}

// The handle takes a copy of the items as listed at open time. readdir reads that copy alone, so
// its offsets keep pointing at the same entries while the listing changes under it.
void MountHost::Engine::opendir(fuse_req_t request, Inode inode, fuse_file_info info) {
    auto folder = identifierOf(inode);
    if (!folder) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // Each opening lists the folder afresh; at the root that finds the places again.
    list(*folder, [this, request, inode, info, folder = *folder,
                   pending = outstanding.begin()](std::exception_ptr error) mutable {
        auto handle = std::make_shared<DirectoryHandle>();
        std::string path;
        {
            std::lock_guard lock(mutex);
            path = pathOf(inode);
            handle->inode = inode;
            const NodeTable::Node* node = nodes.find(inode);
            // A folder with no known parent (parent 0, or no node at all) gets the root as its
            // "..", as the root itself does.
            handle->parent = node != nullptr && node->parent != 0 ? node->parent : NodeTable::rootInode;
            if (!error) {
                handle->items = listings.items(folder).value_or(std::vector<ItemPointer>{});
            }
        }
        if (error) {
            fail(request, error, "list", path);
            return;
        }
        {
            std::lock_guard lock(mutex);
            info.fh = nextHandle++;
            directories.emplace(info.fh, handle);
        }
        // A nonzero answer means the kernel did not take the reply, for example because the
        // request was interrupted. No releasedir will come for that number, so it is dropped here.
        if (fuse_reply_open(request, &info) != 0) {
            std::lock_guard lock(mutex);
            directories.erase(info.fh);
        }
    });
}

// The offset is an index into ".", "..", then the items, and each entry carries index + 1 as the
// offset to go on from. With three items there are five entries; if the buffer fits two, the next
// call arrives with offset 2 and starts at items[0].
void MountHost::Engine::readdir(fuse_req_t request, Inode, std::size_t size, off_t offset,
                                fuse_file_info* info, bool plus) {
    std::shared_ptr<const DirectoryHandle> opened;
    {
        std::lock_guard lock(mutex);
        if (auto found = directories.find(info->fh); found != directories.end()) {
            opened = found->second;
        }
    }
    if (!opened) {
        fuse_reply_err(request, EBADF);
        return;
    }
    const DirectoryHandle& handle = *opened;
    std::vector<char> buffer(size);
    std::size_t used = 0;
    const std::size_t total = handle.items.size() + 2;
    for (auto index = static_cast<std::size_t>(std::max<off_t>(offset, 0)); index < total; ++index) {
        const ItemPointer item = index < 2 ? nullptr : handle.items[index - 2];
        const std::string name = index == 0 ? "." : index == 1 ? ".." : item->filename();
        const auto next = static_cast<off_t>(index + 1);
        fuse_entry_param entry{};
        // With no buffer, both fuse calls only report how many bytes the entry would take and
        // write nothing.
        const std::size_t needed = plus ? fuse_add_direntry_plus(request, nullptr, 0, name.c_str(), &entry, 0)
                                        : fuse_add_direntry(request, nullptr, 0, name.c_str(), nullptr, 0);
        // Only whole entries go in; the first one that does not fit ends this reply, and the
        // kernel asks again from its offset.
        if (used + needed > size) {
            break;
        }
        if (item == nullptr) {
            entry.ino = index == 0 ? handle.inode : handle.parent;
            entry.attr.st_ino = entry.ino;
            entry.attr.st_mode = S_IFDIR;
        } else if (plus) {
            // Handing an entry over with its attributes counts as a lookup.
            std::lock_guard lock(mutex);
            entry.ino = nodes.remember(item);
            entry.attr = attributesOf(entry.ino, item);
            entry.attr_timeout = seconds(options.attributeTimeout);
            entry.entry_timeout = seconds(options.entryTimeout);
        } else {
            // Without attributes only the inode and the type bits are given: the remembered inode
            // when the item was looked up before, else the placeholder number.
            std::lock_guard lock(mutex);
            entry.attr.st_ino =
                nodes.inodeOf(item->itemIdentifier()).value_or(placeholderInode(item->itemIdentifier()));
            entry.attr.st_mode = isFolder(*item) ? S_IFDIR : S_IFREG;
        }
        if (plus) {
            fuse_add_direntry_plus(request, buffer.data() + used, size - used, name.c_str(), &entry, next);
        } else {
            fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &entry.attr, next);
        }
        used += needed;
    }
    // When the offset is past the last entry nothing is added, and the empty buffer tells the
    // kernel the folder has ended.
    fuse_reply_buf(request, buffer.data(), used);
}

// Erasing a number that is not held does nothing, and the release is always answered with success.
void MountHost::Engine::releasedir(fuse_req_t request, fuse_file_info* info) {
    {
        std::lock_guard lock(mutex);
        directories.erase(info->fh);
    }
    fuse_reply_err(request, 0);
}

// Refuses a name the fresh listing already holds with EEXIST before asking the extension, then
// puts the new folder into the listings so that a lookup right after finds it.
void MountHost::Engine::mkdir(fuse_req_t request, Inode parent, std::string name) {
    auto folder = folderForNew(request, parent, name);
    if (!folder) {
        return;
    }
    withFreshListing(*folder, [this, request, parent, folder = *folder, name = std::move(name),
                               pending = outstanding.begin()](std::exception_ptr listingError) {
        std::string path;
        bool exists = false;
        {
            std::lock_guard lock(mutex);
            path = pathOf(parent, name);
            exists = !listingError && listings.find(folder, name) != nullptr;
        }
        if (listingError || exists) {
            fail(request, listingError ? Failure::of(listingError) : Failure{EEXIST, {}}, "mkdir", path);
            return;
        }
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
                    std::lock_guard lock(mutex);
                    listings.put(item);
                }
                replyEntry(request, item);
            });
    });
}

// Exchange and whiteout are refused with EINVAL. Any other flags pass, and a target holding a
// different item always gets EEXIST, so a rename never replaces an entry.
void MountHost::Engine::rename(fuse_req_t request, Inode parent, std::string name, Inode newParent,
                               std::string newName, unsigned flags) {
    if ((flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) != 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    // The destination is checked before the source, and each check answers the request itself when
    // it fails, so the request gets one answer; a name unfit for a new entry fails even when the
    // source does not exist.
    const auto to = folderForNew(request, newParent, newName);
    if (!to) {
        return;
    }
    const auto from = folderFor(request, parent, name);
    if (!from) {
        return;
    }
    auto pending = outstanding.begin();
    auto proceed = [this, request, parent, from = *from, to = *to, name, newName,
                    pending](std::exception_ptr listingError) {
        ItemPointer item;
        ItemPointer target;
        std::string path;
        {
            std::lock_guard lock(mutex);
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
            fuse_reply_err(request, ENOENT);
            return;
        }
        // Renaming "a" to "a" in the same folder finds the item itself as the target, is neither
        // renamed nor reparented, and succeeds without asking the extension.
        const bool renamed = item->filename() != newName;
        const bool reparented = from != to;
        if (target && target->itemIdentifier() != item->itemIdentifier()) {
            fuse_reply_err(request, EEXIST);
            return;
        }
        if (!renamed && !reparented) {
            fuse_reply_err(request, 0);
            return;
        }
        const ItemCapabilities capabilities = item->capabilities();
        if ((renamed && !capabilities.contains(ItemCapabilities::allowsRenaming)) ||
            (reparented && !capabilities.contains(ItemCapabilities::allowsReparenting))) {
            fuse_reply_err(request, EPERM);
            return;
        }
        // The changed copy carries the new name and parent, and `fields` tells the extension which
        // of the two to act on; the old version goes along with it.
        auto changed = std::make_shared<ItemSnapshot>(*item);
        changed->name = newName;
        changed->parent = to;
        ItemFields fields;
        if (renamed) {
            fields = fields | ItemFields::filename;
        }
        if (reparented) {
            fields = fields | ItemFields::parentItemIdentifier;
        }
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
                                     fuse_reply_err(request, EPERM);
                                     return;
                                 }
                                 {
                                     std::lock_guard lock(mutex);
                                     nodes.update(result);
                                     listings.put(result);
                                 }
                                 fuse_reply_err(request, 0);
                             });
    };
    // The source listing is made fresh first and the destination's after it; a failure of the
    // first goes straight to `proceed` without touching the second. When both are one folder, the
    // second check usually finds it fresh and runs `proceed` at once.
    withFreshListing(*from, [this, to = *to, proceed](std::exception_ptr error) {
        if (error) {
            proceed(error);
        } else {
            withFreshListing(to, proceed);
        }
    });
}

// `folder` tells rmdir from unlink: a type that does not match the call gets ENOTDIR or EISDIR,
// and a missing delete capability gets EPERM, all before the extension is asked.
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
            std::lock_guard lock(mutex);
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
            fuse_reply_err(request, ENOENT);
            return;
        }
        if (isFolder(*item) != folder) {
            fuse_reply_err(request, folder ? ENOTDIR : EISDIR);
            return;
        }
        if (!item->capabilities().contains(ItemCapabilities::allowsDeleting)) {
            fuse_reply_err(request, EPERM);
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
                                     std::lock_guard lock(mutex);
                                     // After the delete the item leaves its parent's listing, its
                                     // own listing (when it was a folder) is dropped, and its
                                     // cached contents are forgotten.
                                     listings.remove(identifier);
                                     listings.drop(identifier);
                                     cache.forget(identifier);
                                 }
                                 fuse_reply_err(request, 0);
                             });
    });
}

// One pass at a time, by `passMutex`. It blocks on the future until the change enumeration ends,
// then updates the anchor and all the tables under one hold of `mutex`, and tells the kernel only
// after releasing it. When the enumerator cannot be made or the enumeration fails, the anchor
// stays where it was, so the next pass asks again from the same point.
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
        std::lock_guard lock(mutex);
        from = anchor;
    }
    enumerator->enumerateChanges(collector, from);
    ChangeCollector::Result changes = result.get();
    enumerator->invalidate();
    if (changes.error) {
        return;
    }

    // Names the kernel must look up again (with the child's inode where it is gone), and inodes whose
    // attributes and pages are out of date.
    struct Name {
        Inode parent;
        std::string name;
        Inode gone = 0;
    };
    std::vector<Name> names;
    std::vector<Inode> inodes;
    {
        std::lock_guard lock(mutex);
        anchor = changes.anchor;
        for (const ItemPointer& item : changes.updated) {
            const ItemIdentifier identifier = item->itemIdentifier();
            // An item known under another name also has its old name queued. When "a.txt" becomes
            // "b.txt", both the entry for "a.txt" and the entry for "b.txt" in its parent are
            // invalidated.
            if (auto inode = nodes.inodeOf(identifier)) {
                const NodeTable::Node& node = *nodes.find(*inode);
                if (node.parent != 0 && node.name != item->filename()) {
                    names.push_back({node.parent, node.name});
                }
            }
            listings.put(item);
            if (auto inode = nodes.update(item)) {
                // Pages cached for the inode are forgotten here and in the kernel below, and the
                // cached download is dropped, so the next read fetches the new version.
                nodes.find(*inode)->cachedPages.reset();
                inodes.push_back(*inode);
            }
            cache.forget(identifier);
            if (auto parent = nodes.inodeOf(item->parentItemIdentifier())) {
                names.push_back({*parent, item->filename()});
            }
        }
        for (const ItemIdentifier& identifier : changes.deleted) {
            const auto child = nodes.inodeOf(identifier);
            std::optional<Inode> parent;
            std::string name;
            // A deleted item's place comes from the listing that held it, else from the node
            // table; with neither, the kernel is told nothing for it.
            if (auto where = listings.remove(identifier)) {
                parent = nodes.inodeOf(where->first);
                name = where->second;
            } else if (child && nodes.find(*child)->parent != 0) {
                parent = nodes.find(*child)->parent;
                name = nodes.find(*child)->name;
            }
            listings.drop(identifier);
            cache.forget(identifier);
            if (parent) {
                names.push_back({*parent, name, child.value_or(0)});
            }
        }
    }
    for (const Name& entry : names) {
        // When the child's inode is known, the kernel is told of the deletion; when it is not
        // known, or the kernel refuses the deletion notice, the name is only invalidated, so it is
        // looked up again.
        if (entry.gone == 0 || fuse_lowlevel_notify_delete(session, entry.parent, entry.gone,
                                                           entry.name.data(), entry.name.size()) != 0) {
            fuse_lowlevel_notify_inval_entry(session, entry.parent, entry.name.data(), entry.name.size());
        }
    }
    for (Inode inode : inodes) {
        // An offset of 0 with a length of 0 invalidates the inode's attributes and all of its
        // cached pages.
        fuse_lowlevel_notify_inval_inode(session, inode, 0, 0);
    }
}

} // namespace tovi::fileprovider
