#pragma once

#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/Progress.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::fileprovider {

// One place of items that the system shows, with the identifier and the name the main application gave it.
struct Domain {
    std::string identifier;
    std::string displayName;
};

// The system's side of one domain, as an extension may ask for it.
class Manager final {
public:
    // The manager of a domain that the system serves in this process, or absent.
    static std::optional<Manager> forDomain(const Domain& domain);

    // The system serves `domain` with `temporaryDirectory` as its scratch space until removeDomain.
    static void addDomain(const Domain& domain, std::filesystem::path temporaryDirectory);
    static void removeDomain(const Domain& domain);

    // A directory on the volume of the system's own copies of the domain's files, for downloads that are
    // then handed to the system; made when missing. Throws the file-system error when it cannot be made.
    std::filesystem::path temporaryDirectoryURL() const;

private:
    explicit Manager(std::filesystem::path temporaryDirectory)
        : temporaryDirectory_(std::move(temporaryDirectory)) {}
    std::filesystem::path temporaryDirectory_;
};

// A completion that only says whether the work succeeded: a null pointer, or the error.
using ErrorCompletion = std::function<void(std::exception_ptr error)>;

// The extension of a replicated domain: the system calls it for every item operation. Each call returns at
// once (with a progress object where there is one) and finishes through its completion later, from any
// thread. Errors arrive as exception pointers; a null pointer is success.
class ReplicatedExtension {
public:
    using ItemCompletion = std::function<void(ItemPointer item, std::exception_ptr error)>;
    using ContentsCompletion = std::function<void(std::optional<std::filesystem::path> contents,
                                                  ItemPointer item, std::exception_ptr error)>;
    // The item, the fields still to be applied later, whether the system should fetch the contents again.
    using ChangeCompletion = std::function<void(ItemPointer item, ItemFields stillPendingFields,
                                                bool shouldFetchContent, std::exception_ptr error)>;

    virtual ~ReplicatedExtension() = default;

    // The system is done with this object; work already handed over still runs.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, ItemCompletion completion) = 0;

    // Downloads the item's contents into a file that the system owns afterwards.
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    std::optional<ItemVersion> requestedVersion,
                                                    ContentsCompletion completion) = 0;

    virtual std::shared_ptr<Progress> createItem(ItemPointer itemTemplate, ItemFields fields,
                                                 std::optional<std::filesystem::path> contents,
                                                 CreateItemOptions options, ChangeCompletion completion) = 0;

    virtual std::shared_ptr<Progress> modifyItem(ItemPointer item, ItemVersion baseVersion,
                                                 ItemFields changedFields,
                                                 std::optional<std::filesystem::path> contents,
                                                 ModifyItemOptions options, ChangeCompletion completion) = 0;

    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                                 DeleteItemOptions options, ErrorCompletion completion) = 0;

    // The enumerator of a container, of the working set or of the trash.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) = 0;
};

// A width and a height in pixels.
struct Size {
    double width = 0;
    double height = 0;
};

// An extension that also draws thumbnails of its items.
class Thumbnailing {
public:
    using ThumbnailCompletion =
        std::function<void(const ItemIdentifier& identifier, std::optional<std::vector<std::byte>> image,
                           std::exception_ptr error)>;
    using ErrorCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~Thumbnailing() = default;

    // One per-thumbnail call for each identifier (until the progress is cancelled), then the completion.
    virtual std::shared_ptr<Progress> fetchThumbnails(std::vector<ItemIdentifier> identifiers,
                                                      Size requestedSize,
                                                      ThumbnailCompletion perThumbnailCompletion,
                                                      ErrorCompletion completion) = 0;
};

} // namespace tovi::fileprovider
