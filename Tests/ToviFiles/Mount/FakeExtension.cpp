/*
 * Stands in for a file provider extension in tests: an in-memory tree of nodes keyed by slash
 * path, with the root at "" and each child at its parent's path plus "/" and its name. Test code
 * shapes the tree and arranges one-shot failures, held transfers and reported changes. Provider
 * calls run on queue_, fetches and thumbnails on transfers_; each takes mutex_ while it reads or
 * changes the tree and calls back only after letting it go. Calls and edits are logged in calls_
 * and changes_ for tests to read.
 */
#include "FakeExtension.hpp"

#include "Platform/FileProvider/Error.hpp"

#include <fstream>
#include <sstream>

namespace tovi::fileprovider::testing {

namespace {

// The part before the last slash: "/DCIM/a.jpg" gives "/DCIM", and "/DCIM" gives "", the root.
std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The part after the last slash: "/DCIM/a.jpg" gives "a.jpg".
std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The whole file as raw bytes, used for contents handed in with creates and modifies.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A fresh error on each call, so each completion gets its own exception.
std::exception_ptr noSuchItem() {
    return std::make_exception_ptr(Error::provider(Error::noSuchItem));
}

} // namespace

// Lists one container from the owner's tree in a single page, and reports changes staged with
// reportChanges. It keeps a reference to its owner and uses it on every call.
class FakeExtension::FakeEnumerator final : public Enumerator {
public:
    FakeEnumerator(FakeExtension& owner, ItemIdentifier container)
        : owner_(owner), container_(std::move(container)) {}

    void invalidate() override {}

    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
        // The listing runs later on the owner's queue; the observer is called after mutex_ is let
        // go.
        owner_.queue_.async([this, observer] {
            std::exception_ptr failure;
            std::vector<ItemPointer> items;
            {
                std::lock_guard lock(owner_.mutex_);
                // The call is logged before any failure, so a failed listing still shows in
                // calls().
                owner_.calls_.push_back("list " + owner_.pathOf(container_));
                failure = owner_.takeFailure("list");
                // An unknown identifier maps to the path "?", which no node has, so it fails here
                // as no such item.
                if (!failure && !owner_.nodes_.contains(owner_.pathOf(container_))) {
                    failure = noSuchItem();
                }
                if (!failure) {
                    // All children come in one page, and finishing with no next page ends the
                    // listing.
                    items = owner_.childrenOf(owner_.pathOf(container_));
                }
            }
            if (failure) {
                observer->finishEnumeratingWithError(failure);
                return;
            }
            observer->didEnumerateItems(std::move(items));
            observer->finishEnumeratingUpToPage(std::nullopt);
        });
    }

    bool offersChanges() const override { return true; }

    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) override {
        owner_.queue_.async([this, observer] {
            std::vector<ItemPointer> updated;
            std::vector<ItemIdentifier> deleted;
            SyncAnchor anchor;
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.calls_.push_back("changes");
                // Paths reported as updated but gone by now are skipped.
                for (const std::string& path : owner_.reportedUpdated_) {
                    if (auto item = owner_.itemOf(path)) {
                        updated.push_back(item);
                    }
                }
                deleted = std::move(owner_.reportedDeleted_);
                if (!updated.empty() || !deleted.empty()) {
                    // The anchor moves only when there is something to report; an empty round
                    // answers with the anchor it had.
                    ++owner_.anchor_;
                }
                // Clearing after the move leaves both lists empty, so each report is delivered
                // once.
                owner_.reportedUpdated_.clear();
                owner_.reportedDeleted_.clear();
                anchor = std::to_string(owner_.anchor_);
            }
            if (!updated.empty()) {
                observer->didUpdateItems(std::move(updated));
            }
            if (!deleted.empty()) {
                observer->didDeleteItemsWithIdentifiers(std::move(deleted));
            }
            observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
        });
    }

private:
    FakeExtension& owner_;
    ItemIdentifier container_;
};

// The root sits at path "" with the root container's identifier, as a folder whose only capability
// is reading.
FakeExtension::FakeExtension(Domain domain) : domain_(std::move(domain)) {
    Node root;
    root.identifier = ItemIdentifier::rootContainer().rawValue;
    root.folder = true;
    root.capabilities = ItemCapabilities::allowsReading;
    nodes_.emplace("", std::move(root));
}

// Callers hold mutex_. A path already present keeps its identifier, a new one gets the next
// "id-N", and name and parent are read from the path each time.
FakeExtension::Node& FakeExtension::add(const std::string& path) {
    Node& node = nodes_[path];
    if (node.identifier.empty()) {
        node.identifier = "id-" + std::to_string(nextIdentifier_++);
    }
    node.name = nameOf(path);
    node.parent = parentOf(path);
    return node;
}

// A linear search; an identifier no node carries gives "?". Callers hold mutex_.
std::string FakeExtension::pathOf(const ItemIdentifier& identifier) const {
    for (const auto& [path, node] : nodes_) {
        if (node.identifier == identifier.rawValue) {
            return path;
        }
    }
    return "?";
}

FakeExtension::~FakeExtension() {
    // Letting transfers go so none is left waiting in waitWhileHeld when the fake is destroyed.
    releaseTransfers();
}

void FakeExtension::addFolder(const std::string& path, ItemCapabilities capabilities) {
    std::lock_guard lock(mutex_);
    Node& node = add(path);
    node.folder = true;
    node.capabilities = capabilities;
    // Folders get a fixed modification time.
    node.modified = 1'600'000'000;
}

void FakeExtension::addFile(const std::string& path, std::string contents, double modified) {
    std::lock_guard lock(mutex_);
    Node& node = add(path);
    node.contents = std::move(contents);
    node.modified = modified;
}

void FakeExtension::setContents(const std::string& path, std::string contents) {
    std::lock_guard lock(mutex_);
    Node& node = nodes_.at(path);
    node.contents = std::move(contents);
    // Version and time move on, so the item reports a new version after the change.
    ++node.version;
    node.modified += 1;
}

void FakeExtension::erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The identifier is kept by path so reportChanges can name the item as deleted after it has
    // gone; only the top path's identifier is kept.
    deletedIdentifiers_[path] = nodes_.at(path).identifier;
    std::erase_if(nodes_, [&](const auto& entry) {
        // Matching on path plus "/" takes the item and all below it, but not a sibling such as
        // "/ab" when erasing "/a".
        return entry.first == path || entry.first.starts_with(path + "/");
    });
}

std::optional<std::string> FakeExtension::contents(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(path);
    if (found == nodes_.end()) {
        return std::nullopt;
    }
    return found->second.contents;
}

bool FakeExtension::exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains(path);
}

void FakeExtension::setThumbnail(const std::string& path, std::vector<std::byte> image) {
    std::lock_guard lock(mutex_);
    nodes_.at(path).thumbnail = std::move(image);
}

void FakeExtension::setImmovable(const std::string& path) {
    std::lock_guard lock(mutex_);
    nodes_.at(path).immovable = true;
}

void FakeExtension::reportChanges(std::vector<std::string> updated, std::vector<std::string> deleted) {
    std::lock_guard lock(mutex_);
    // A new report replaces one not yet taken by enumerateChanges. Each deleted path must have
    // been erased first, or at() throws.
    reportedUpdated_ = std::move(updated);
    reportedDeleted_.clear();
    for (const std::string& path : deleted) {
        reportedDeleted_.push_back(ItemIdentifier(deletedIdentifiers_.at(path)));
    }
}

std::vector<std::string> FakeExtension::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::vector<std::string> FakeExtension::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeExtension::failNext(const std::string& kind, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // One pending failure per kind, taken by the next call of that kind: "list", "item", "fetch",
    // "create", "modify" or "delete". A second call for the same kind replaces the first.
    failures_[kind] = error;
}

void FakeExtension::holdTransfers() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeExtension::releaseTransfers() {
    std::lock_guard lock(mutex_);
    held_ = false;
    // Wakes every transfer waiting in waitWhileHeld, as well as waitForHeldTransfer.
    heldChanged_.notify_all();
}

void FakeExtension::arriveFirst(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // How many bytes of a fetch land before the hold; more than a file holds means all of it.
    arriveFirst_ = bytes;
}

FakeExtension::ContentsCompletion FakeExtension::answeredFetch(ContentsCompletion completion) {
    return [this, completion = std::move(completion)](std::optional<std::filesystem::path> location,
                                                      ItemPointer item, std::exception_ptr error) {
        // The count drops only after the completion returns, so waitUntilFetchesAnswered cannot
        // return while a completion is still running.
        completion(std::move(location), std::move(item), error);
        std::lock_guard lock(mutex_);
        --fetchesUnderWay_;
        fetchesChanged_.notify_all();
    };
}

void FakeExtension::waitUntilFetchesAnswered() {
    std::unique_lock lock(mutex_);
    fetchesChanged_.wait(lock, [this] { return fetchesUnderWay_ == 0; });
}

void FakeExtension::waitForHeldTransfer() {
    std::unique_lock lock(mutex_);
    // Returns once at least one transfer is parked in waitWhileHeld.
    heldChanged_.wait(lock, [this] { return heldTransfers_ > 0; });
}

void FakeExtension::waitWhileHeld(const std::shared_ptr<Progress>& progress) {
    // Cancelling wakes the wait below so it sees isCancelled; the handler takes mutex_ so the
    // notice cannot fall between the check and the wait.
    progress->setCancellationHandler([this] {
        std::lock_guard inner(mutex_);
        heldChanged_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++heldTransfers_;
    // The count rises and waiters are told before this one waits, so waitForHeldTransfer sees it.
    // When nothing is held, the wait returns at once.
    heldChanged_.notify_all();
    heldChanged_.wait(lock, [&] { return !held_ || progress->isCancelled(); });
    --heldTransfers_;
}

// Callers hold mutex_. A path with no node gives null.
ItemPointer FakeExtension::itemOf(const std::string& path) const {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) {
        return nullptr;
    }
    const Node& node = found->second;
    auto item = std::make_shared<ItemSnapshot>();
    item->identifier = ItemIdentifier(node.identifier);
    // The root is its own parent; every other node's parent is looked up by its parent's path.
    item->parent = ItemIdentifier(path.empty() ? node.identifier : nodes_.at(node.parent).identifier);
    // The root takes the domain's display name.
    item->name = path.empty() ? domain_.displayName : node.name;
    item->type = node.folder ? ContentType::folder() : ContentType::data();
    if (!node.folder) {
        // Only files have a size: the length of their contents.
        item->size = static_cast<std::int64_t>(node.contents.size());
    }
    item->modified = Date(Date::duration(node.modified));
    item->itemCapabilities = node.capabilities;
    // The node's version counter, as text, serves as both content and metadata version.
    item->version.contentVersion = std::to_string(node.version);
    item->version.metadataVersion = item->version.contentVersion;
    return item;
}

std::vector<ItemPointer> FakeExtension::childrenOf(const std::string& path) const {
    std::vector<ItemPointer> items;
    for (const auto& [childPath, node] : nodes_) {
        // Only direct children, in path order since nodes_ is a map; the root is left out so it
        // never lists itself.
        if (!childPath.empty() && node.parent == path) {
            items.push_back(itemOf(childPath));
        }
    }
    return items;
}

// Taking a failure removes it, so it fails one call only.
std::exception_ptr FakeExtension::takeFailure(const std::string& kind) {
    auto found = failures_.find(kind);
    if (found == failures_.end()) {
        return nullptr;
    }
    auto failure = found->second;
    failures_.erase(found);
    return failure;
}

std::shared_ptr<Progress> FakeExtension::item(const ItemIdentifier& identifier, ItemCompletion completion) {
    auto progress = Progress::make(1);
    queue_.async([this, identifier, completion] {
        ItemPointer item;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            // Logged before any failure, so failed lookups show in calls().
            calls_.push_back("item " + pathOf(identifier));
            failure = takeFailure("item");
            item = failure ? nullptr : itemOf(pathOf(identifier));
        }
        // An injected failure wins; otherwise a missing node gives no such item.
        completion(item, failure ? failure : item ? nullptr : noSuchItem());
    });
    return progress;
}

std::shared_ptr<Progress> FakeExtension::fetchContents(const ItemIdentifier& identifier,
                                                       std::optional<ItemVersion>,
                                                       ContentsCompletion completion) {
    auto progress = Progress::make(1);
    {
        std::lock_guard lock(mutex_);
        // Counted before the work is queued, so a wait started right after this call already sees
        // it.
        ++fetchesUnderWay_;
    }
    // Fetches run on transfers_, so a held fetch does not stop item, listing or change calls on
    // queue_.
    transfers_.async([this, identifier, completion = answeredFetch(std::move(completion)), progress] {
        ItemPointer item;
        std::string bytes;
        std::exception_ptr failure;
        std::size_t first;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("fetch " + pathOf(identifier));
            failure = takeFailure("fetch");
            item = failure ? nullptr : itemOf(pathOf(identifier));
            if (item) {
                bytes = nodes_.at(pathOf(identifier)).contents;
            }
            // For contents "hello" and arriveFirst(2), first is 2; with arriveFirst(10) it is
            // clipped to 5.
            first = std::min(arriveFirst_, bytes.size());
        }
        if (failure || !item) {
            completion(std::nullopt, nullptr, failure ? failure : noSuchItem());
            return;
        }
        // The bytes arrive in two parts, counted on the progress as they do, with the hold between them.
        const auto folder = Manager::forDomain(domain_)->temporaryDirectoryURL();
        const auto file =
            folder / ("download-" + std::to_string(reinterpret_cast<std::uintptr_t>(progress.get())));
        progress->setFileURL(file);
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(first)).flush();
        progress->setTotalUnitCount(static_cast<std::int64_t>(bytes.size()));
        // For "hello" with first 2, the total is 5 and 2 are counted now; after the hold the other
        // 3 are written and counted.
        progress->addCompletedUnitCount(static_cast<std::int64_t>(first));
        // A cancelled hold also ends the wait, and the rest is still written and answered.
        waitWhileHeld(progress);
        out.write(bytes.data() + first, static_cast<std::streamsize>(bytes.size() - first)).flush();
        out.close();
        progress->addCompletedUnitCount(static_cast<std::int64_t>(bytes.size() - first));
        completion(file, item, nullptr);
    });
    return progress;
}

std::shared_ptr<Progress> FakeExtension::createItem(ItemPointer itemTemplate, ItemFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    CreateItemOptions options, ChangeCompletion completion) {
    auto progress = Progress::make(1);
    queue_.async([this, itemTemplate, contents, options, completion] {
        ItemPointer item;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            const std::string parent = pathOf(itemTemplate->parentItemIdentifier());
            const std::string path = parent + "/" + itemTemplate->filename().str();
            // Logged before any check, so a create that fails still shows in changes().
            changes_.push_back("create " + path);
            failure = takeFailure("create");
            // Checks run in order: an injected failure, then a missing parent, then a name already
            // taken unless mayAlreadyExist is given.
            if (!failure && !nodes_.contains(parent)) {
                failure = noSuchItem();
            }
            if (!failure && nodes_.contains(path) && !options.contains(CreateItemOptions::mayAlreadyExist)) {
                failure = std::make_exception_ptr(Error::provider(Error::filenameCollision));
            }
            if (!failure) {
                // With mayAlreadyExist an existing node is reused, keeping its identifier, and its
                // contents are replaced.
                Node& node = add(path);
                node.folder = itemTemplate->contentType() &&
                              itemTemplate->contentType()->conforms(ContentType::folder());
                node.contents = contents ? readFile(*contents) : "";
                // Each create is one second later than the one before.
                node.modified = 1'700'000'100 + ++createdCount_;
                item = itemOf(path);
            }
        }
        completion(item, ItemFields(), false, failure);
    });
    return progress;
}

std::shared_ptr<Progress> FakeExtension::modifyItem(ItemPointer item, ItemVersion, ItemFields changedFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    ModifyItemOptions, ChangeCompletion completion) {
    auto progress = Progress::make(1);
    queue_.async([this, item, changedFields, contents, completion] {
        ItemPointer result;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            std::string path = pathOf(item->itemIdentifier());
            failure = takeFailure("modify");
            if (!failure && !nodes_.contains(path)) {
                failure = noSuchItem();
            }
            // An immovable node is answered as it stands, without error, whatever was asked.
            if (!failure && nodes_.at(path).immovable) {
                result = itemOf(path);
            } else if (!failure) {
                if (changedFields.intersects(ItemFields::filename | ItemFields::parentItemIdentifier)) {
                    const std::string target =
                        pathOf(item->parentItemIdentifier()) + "/" + item->filename().str();
                    // The move is logged before the collision check, so a move that collides still
                    // shows in changes().
                    changes_.push_back("move " + path + " " + target);
                    if (nodes_.contains(target)) {
                        failure = std::make_exception_ptr(Error::provider(Error::filenameCollision));
                    } else {
                        // Moved nodes are gathered apart and merged afterwards, so nodes_ is not
                        // added to while erase_if walks it. Moving "/a" to "/b/c" turns "/a/x"
                        // into "/b/c/x", each node keeping its identifier.
                        std::map<std::string, Node> moved;
                        std::erase_if(nodes_, [&](auto& entry) {
                            if (entry.first == path || entry.first.starts_with(path + "/")) {
                                Node node = entry.second;
                                const std::string newPath = target + entry.first.substr(path.size());
                                node.parent = parentOf(newPath);
                                node.name = nameOf(newPath);
                                moved.emplace(newPath, std::move(node));
                                return true;
                            }
                            return false;
                        });
                        nodes_.merge(moved);
                        path = target;
                    }
                }
                // New contents count only when the contents field is marked and a file came with
                // them; they bump the version and log the new size.
                if (!failure && changedFields.contains(ItemFields::contents) && contents) {
                    Node& node = nodes_.at(path);
                    node.contents = readFile(*contents);
                    ++node.version;
                    changes_.push_back("upload " + path + " " + std::to_string(node.contents.size()));
                }
                if (!failure) {
                    result = itemOf(path);
                }
            }
        }
        completion(result, ItemFields(), false, failure);
    });
    return progress;
}

std::shared_ptr<Progress> FakeExtension::deleteItem(const ItemIdentifier& identifier, ItemVersion,
                                                    DeleteItemOptions options, ErrorCompletion completion) {
    auto progress = Progress::make(1);
    queue_.async([this, identifier, options, completion] {
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            const std::string path = pathOf(identifier);
            failure = takeFailure("delete");
            if (!failure && !nodes_.contains(path)) {
                failure = noSuchItem();
            }
            // A folder with children goes only when recursive is asked.
            if (!failure && !options.contains(DeleteItemOptions::recursive) && !childrenOf(path).empty()) {
                failure = std::make_exception_ptr(Error::provider(Error::directoryNotEmpty));
            }
            if (!failure) {
                // Only a delete that succeeds is logged.
                changes_.push_back("delete " + path);
                std::erase_if(nodes_, [&](const auto& entry) {
                    return entry.first == path || entry.first.starts_with(path + "/");
                });
            }
        }
        completion(failure);
    });
    return progress;
}

std::shared_ptr<Enumerator> FakeExtension::enumerator(const ItemIdentifier& container) {
    // Each call makes a new enumerator bound to this fake.
    return std::make_shared<FakeEnumerator>(*this, container);
}

std::shared_ptr<Progress> FakeExtension::fetchThumbnails(std::vector<ItemIdentifier> identifiers,
                                                         Size requestedSize,
                                                         ThumbnailCompletion perThumbnailCompletion,
                                                         ErrorCompletion completion) {
    // One unit per identifier, counted as each thumbnail is answered.
    auto progress = Progress::make(static_cast<std::int64_t>(identifiers.size()));
    transfers_.async([this, identifiers, requestedSize, perThumbnailCompletion, completion, progress] {
        for (const ItemIdentifier& identifier : identifiers) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back("thumbnail " + pathOf(identifier) + " " +
                                 std::to_string(static_cast<int>(requestedSize.width)));
            }
            // The hold applies before each thumbnail, not once for the batch.
            waitWhileHeld(progress);
            if (progress->isCancelled()) {
                // Once cancelled, the rest are skipped, yet the batch still completes without
                // error.
                break;
            }
            std::optional<std::vector<std::byte>> image;
            {
                std::lock_guard lock(mutex_);
                if (auto found = nodes_.find(pathOf(identifier)); found != nodes_.end()) {
                    // An item that has gone gets no image.
                    image = found->second.thumbnail;
                }
            }
            perThumbnailCompletion(identifier, image, nullptr);
            progress->addCompletedUnitCount(1);
        }
        completion(nullptr);
    });
    return progress;
}

} // namespace tovi::fileprovider::testing
