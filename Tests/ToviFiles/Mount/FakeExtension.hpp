#pragma once

#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/FileProvider/Extension.hpp"
#include "ToviFiles/Mount/ItemSnapshot.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovi::fileprovider::testing {

// An extension over a tree held in memory, answering on a queue of its own, for tests of the host. It
// keeps a log of the calls that would change the device, and can be told to fail or to hold calls.
class FakeExtension final : public ReplicatedExtension, public Thumbnailing {
public:
    explicit FakeExtension(Domain domain);
    ~FakeExtension() override;

    // Building the tree, by paths ("/Download/a.txt"); the root's children are the places. Each item gets an
    // identifier of its own ("id-1", "id-2" ...) that stays with it when it moves.
    void addFolder(const std::string& path, ItemCapabilities capabilities = defaultCapabilities);
    void addFile(const std::string& path, std::string contents, double modified = 1'700'000'000);
    void setContents(const std::string& path, std::string contents);
    void erase(const std::string& path);
    std::optional<std::string> contents(const std::string& path) const;
    bool exists(const std::string& path) const;
    void setThumbnail(const std::string& path, std::vector<std::byte> image);
    // The item stays where it is however it is modified (as a protected folder does).
    void setImmovable(const std::string& path);

    // What the next working-set pass reports, taken from the tree as it is: updated paths, deleted paths.
    void reportChanges(std::vector<std::string> updated, std::vector<std::string> deleted);

    // Calls that change the tree, one line each ("create /P/a", "modify /P/a contents", "delete /P/a").
    std::vector<std::string> changes() const;
    // Every call, one word and identifier each ("list /P", "item /P/a", "fetch /P/a", "thumbnail /P/a 64").
    std::vector<std::string> calls() const;

    // The next call of that kind ("list", "item", "fetch", "create", "modify", "delete") fails with `error`.
    void failNext(const std::string& kind, std::exception_ptr error);
    // Downloads wait until released; thumbnails wait until released or cancelled.
    void holdTransfers();
    void releaseTransfers();
    // Waits until a held transfer has begun.
    void waitForHeldTransfer();
    // How many bytes of a download arrive (and are counted on its progress) before it is held.
    void arriveFirst(std::size_t bytes);
    // Waits until the completion of every download asked for so far has returned (the host has taken the
    // file into its cache by then).
    void waitUntilFetchesAnswered();

    // ReplicatedExtension
    void invalidate() override {}
    std::shared_ptr<Progress> item(const ItemIdentifier& identifier, ItemCompletion completion) override;
    std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion>,
                                            ContentsCompletion completion) override;
    std::shared_ptr<Progress> createItem(ItemPointer itemTemplate, ItemFields,
                                         std::optional<std::filesystem::path> contents,
                                         CreateItemOptions options, ChangeCompletion completion) override;
    std::shared_ptr<Progress> modifyItem(ItemPointer item, ItemVersion, ItemFields changedFields,
                                         std::optional<std::filesystem::path> contents, ModifyItemOptions,
                                         ChangeCompletion completion) override;
    std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion,
                                         DeleteItemOptions options, ErrorCompletion completion) override;
    std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) override;
    // Thumbnailing
    std::shared_ptr<Progress> fetchThumbnails(std::vector<ItemIdentifier> identifiers, Size requestedSize,
                                              ThumbnailCompletion perThumbnailCompletion,
                                              ErrorCompletion completion) override;

    static constexpr ItemCapabilities defaultCapabilities = ItemCapabilities(0x2F);

private:
    struct Node {
        std::string identifier;
        std::string name;
        std::string parent;
        bool folder = false;
        std::string contents;
        double modified = 0;
        int version = 1;
        ItemCapabilities capabilities = defaultCapabilities;
        std::optional<std::vector<std::byte>> thumbnail;
        bool immovable = false;
    };
    class FakeEnumerator;

    ItemPointer itemOf(const std::string& path) const;          // under mutex_
    std::string pathOf(const ItemIdentifier& identifier) const; // under mutex_; "?" when unknown
    Node& add(const std::string& path);                         // under mutex_
    std::vector<ItemPointer> childrenOf(const std::string& path) const;
    std::exception_ptr takeFailure(const std::string& kind); // under mutex_
    void log(std::string line);
    void waitWhileHeld(const std::shared_ptr<Progress>& progress);
    // Counts the download as answered once `completion` has returned.
    ContentsCompletion answeredFetch(ContentsCompletion completion);

    Domain domain_;
    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    std::map<std::string, Node> nodes_; // by path; the root is ""
    std::vector<std::string> changes_;
    std::vector<std::string> calls_;
    std::map<std::string, std::exception_ptr> failures_;
    std::vector<std::string> reportedUpdated_;
    std::vector<ItemIdentifier> reportedDeleted_;
    std::map<std::string, std::string> deletedIdentifiers_; // path of an erased item → its identifier
    int anchor_ = 0;
    bool held_ = false;
    int heldTransfers_ = 0;
    int fetchesUnderWay_ = 0;
    std::condition_variable fetchesChanged_;
    std::size_t arriveFirst_ = 0;
    int createdCount_ = 0;
    int nextIdentifier_ = 1;
    dispatch::SerialQueue queue_{"fake.extension"};
    dispatch::ConcurrentQueue transfers_{"fake.transfers", 4};
};

} // namespace tovi::fileprovider::testing
