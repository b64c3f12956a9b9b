// Names and folders: lookups, attributes and listings.

#include "ToviFiles/Mount/ItemSnapshot.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"
#include "ToviFiles/Mount/Names.hpp"

#include <cerrno>
#include <memory>

namespace tovi::fileprovider {

namespace {

// Collects the pages of one enumeration and hands the whole listing over at its end.
class ListingCollector final : public EnumerationObserver,
                               public std::enable_shared_from_this<ListingCollector> {
public:
    using Done = std::function<void(std::vector<ItemPointer> items, std::exception_ptr error)>;

    ListingCollector(std::shared_ptr<Enumerator> enumerator, Done done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    void start() { enumerator_->enumerateItems(shared_from_this(), initialPageSortedByName); }

    void didEnumerateItems(std::vector<ItemPointer> items) override {
        items_.insert(items_.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
    }

    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
        if (nextPage) {
            enumerator_->enumerateItems(shared_from_this(), *nextPage);
            return;
        }
        finish(nullptr);
    }

    void finishEnumeratingWithError(std::exception_ptr error) override { finish(error); }

private:
    void finish(std::exception_ptr error) {
        enumerator_->invalidate();
        auto done = std::move(done_);
        done(error ? std::vector<ItemPointer>{} : std::move(items_), error);
    }

    std::shared_ptr<Enumerator> enumerator_;
    Done done_;
    std::vector<ItemPointer> items_;
};

// A stable stand-in for the inode number of an entry that plain readdir shows before any lookup.
Inode placeholderInode(const ItemIdentifier& identifier) {
    return std::hash<ItemIdentifier>()(identifier) | (Inode(1) << 63);
}

} // namespace

void MountHost::Engine::list(const ItemIdentifier& folder, ListingWaiter done) {
    {
        std::lock_guard lock(namesMutex);
        auto [waiting, first] = listingsUnderWay.try_emplace(folder);
        waiting->second.push_back(std::move(done));
        if (!first) {
            return;
        }
    }
    auto finish = [this, folder, pending = outstanding.begin()](std::vector<ItemPointer> items,
                                                                std::exception_ptr error) {
        listed(folder, std::move(items), error);
    };
    std::shared_ptr<Enumerator> enumerator;
    try {
        enumerator = extension.enumerator(folder);
    } catch (...) {
        finish({}, std::current_exception());
        return;
    }
    std::make_shared<ListingCollector>(std::move(enumerator), std::move(finish))->start();
}

void MountHost::Engine::listed(const ItemIdentifier& folder, std::vector<ItemPointer> items,
                               std::exception_ptr error) {
    std::vector<ListingWaiter> waiters;
    // The listing replaced goes once the lock is let go.
    std::shared_ptr<const FolderListings::Items> replaced;
    {
        std::lock_guard lock(namesMutex);
        if (!error) {
            // The nodes the kernel holds take what the listing says; with none held there is nothing to look
            // up.
            if (nodes.size() > 1) {
                for (const ItemPointer& item : items) {
                    nodes.update(item);
                }
            }
            replaced = listings.store(folder, std::move(items));
        }
        waiters = std::move(listingsUnderWay[folder]);
        listingsUnderWay.erase(folder);
    }
    for (auto& waiter : waiters) {
        waiter(error);
    }
}

void MountHost::Engine::withFreshListing(const ItemIdentifier& folder, ListingWaiter done) {
    bool fresh;
    {
        std::lock_guard lock(namesMutex);
        fresh = listings.isFresh(folder);
    }
    if (fresh) {
        done(nullptr);
    } else {
        list(folder, std::move(done));
    }
}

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
            std::lock_guard lock(namesMutex);
            if (error) {
                path = pathOf(parent);
            } else if ((item = listings.find(folder, name))) {
                listings.answered(folder);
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

void MountHost::Engine::getattr(fuse_req_t request, Inode inode) {
    ItemIdentifier identifier;
    ItemPointer known;
    {
        std::lock_guard lock(namesMutex);
        const NodeTable::Node* node = nodes.find(inode);
        if (node == nullptr) {
            refuse(request, ENOENT);
            return;
        }
        // The root stays what it was: its name and nothing more.
        if (inode == NodeTable::rootInode && node->item) {
            const struct stat attributes = attributesOf(inode, node->item);
            fuse_reply_attr(request, &attributes, seconds(options.attributeTimeout));
            return;
        }
        identifier = node->identifier;
        if ((known = listings.fresh(identifier))) {
            listings.answered(known->parentItemIdentifier());
        }
    }
    // What a fresh listing holds is as recent as what the extension would say, and needs none of its time.
    if (known) {
        replyAttributes(request, inode, known);
        return;
    }
    extension.item(identifier, [this, request, inode,
                                pending = outstanding.begin()](ItemPointer item, std::exception_ptr error) {
        if (error || !item) {
            std::string path;
            {
                std::lock_guard lock(namesMutex);
                path = pathOf(inode);
            }
            fail(request, error ? error : std::make_exception_ptr(Error::provider(Error::noSuchItem)), "stat",
                 path);
            return;
        }
        {
            std::lock_guard lock(namesMutex);
            nodes.update(item);
            if (inode != NodeTable::rootInode) {
                listings.put(item);
            }
        }
        replyAttributes(request, inode, item);
    });
}

void MountHost::Engine::opendir(fuse_req_t request, Inode inode, fuse_file_info info) {
    auto folder = identifierOf(inode);
    if (!folder) {
        refuse(request, ENOENT);
        return;
    }
    // Each opening lists the folder afresh; at the root that finds the places again.
    list(*folder, [this, request, inode, info, folder = *folder,
                   pending = outstanding.begin()](std::exception_ptr error) mutable {
        auto handle = std::make_shared<DirectoryHandle>();
        std::string path;
        {
            std::lock_guard lock(namesMutex);
            path = pathOf(inode);
            handle->inode = inode;
            handle->folder = folder;
            const NodeTable::Node* node = nodes.find(inode);
            handle->parent = node != nullptr && node->parent != 0 ? node->parent : NodeTable::rootInode;
            if (!error) {
                handle->items = listings.items(folder);
            }
        }
        if (error) {
            fail(request, error, "list", path);
            return;
        }
        info.fh = handles.add(std::shared_ptr<const DirectoryHandle>(handle));
        if (fuse_reply_open(request, &info) != 0) {
            handles.dropDirectory(info.fh);
        }
    });
}

void MountHost::Engine::readdir(fuse_req_t request, std::size_t size, off_t offset, fuse_file_info* info,
                                bool plus) {
    const std::shared_ptr<const DirectoryHandle> opened = handles.directory(info->fh);
    if (!opened) {
        refuse(request, EBADF);
        return;
    }
    const DirectoryHandle& handle = *opened;
    static const FolderListings::Items none;
    // Read where the listing keeps them: the entries' names and the items themselves are not copied.
    const FolderListings::Items& items = handle.items ? *handle.items : none;
    // Filled up to `used` before it is sent.
    const auto buffer = std::make_unique_for_overwrite<char[]>(size);
    std::size_t used = 0;
    const std::size_t total = items.size() + 2;
    std::unique_lock lock(namesMutex, std::defer_lock);
    for (auto index = static_cast<std::size_t>(std::max<off_t>(offset, 0)); index < total; ++index) {
        const ItemPointer* item = index < 2 ? nullptr : &items[index - 2];
        if (item && !*item) {
            continue; // taken out of the listing after the folder was opened
        }
        const char* name = index == 0 ? "." : index == 1 ? ".." : (*item)->filename().c_str();
        const auto next = static_cast<off_t>(index + 1);
        fuse_entry_param entry{};
        const std::size_t needed = plus ? fuse_add_direntry_plus(request, nullptr, 0, name, &entry, 0)
                                        : fuse_add_direntry(request, nullptr, 0, name, nullptr, 0);
        if (used + needed > size) {
            break;
        }
        if (item == nullptr) {
            entry.ino = index == 0 ? handle.inode : handle.parent;
            entry.attr.st_ino = entry.ino;
            entry.attr.st_mode = S_IFDIR;
        } else {
            // One lock for the whole answer: the names lock is taken for the first entry that needs it.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            const ItemPointer& shown = *item;
            if (plus) {
                // Handing an entry over with its attributes counts as a lookup, and spares a program that
                // looks at every entry (`ls -l`) a lookup each. The kernel asks for entries with attributes
                // only for the first part of a folder and while programs look at the entries it got so, so a
                // huge folder that is only listed gets no inode for every entry, here or in the kernel.
                entry.ino = nodes.remember(shown);
                entry.attr = attributesOf(entry.ino, shown);
                entry.attr_timeout = seconds(options.attributeTimeout);
                entry.entry_timeout = seconds(options.entryTimeout);
            } else {
                // A name and a type alone.
                entry.attr.st_ino = nodes.inodeOf(shown->itemIdentifier())
                                        .value_or(placeholderInode(shown->itemIdentifier()));
                entry.attr.st_mode = isFolder(*shown) ? S_IFDIR : S_IFREG;
            }
        }
        if (plus) {
            fuse_add_direntry_plus(request, buffer.get() + used, size - used, name, &entry, next);
        } else {
            fuse_add_direntry(request, buffer.get() + used, size - used, name, &entry.attr, next);
        }
        used += needed;
    }
    if (lock.owns_lock()) {
        // Entries handed over with their attributes are answers the kernel keeps, as a lookup's are.
        if (plus) {
            listings.answered(handle.folder);
        }
        lock.unlock();
    }
    fuse_reply_buf(request, buffer.get(), used);
}

void MountHost::Engine::releasedir(fuse_req_t request, fuse_file_info* info) {
    handles.dropDirectory(info->fh);
    fuse_reply_err(request, 0);
}

} // namespace tovi::fileprovider
