#pragma once

#include "Platform/FileProvider/Item.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"
#include "ToviCore/Files/Domain/DevicePlace.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tovi::files {

// One item as the system sees it: the domain's root, a place, or a file or folder of the phone. An
// immutable snapshot made for one answer. Its texts are shared with the index it came from.
class Item final : public fileprovider::ItemProtocol {
public:
    using Text = fileprovider::SharedText;

    // The root: named with the domain's display name; reading only.
    static std::shared_ptr<const Item> root(std::string name);
    // A place's root folder, "place:<id>", directly under the root; reading and writing.
    static std::shared_ptr<const Item> place(const DevicePlace& place);

    // A file or folder of the phone. A file's type comes from its name's extension (plain data when the
    // extension says nothing); it can be read, written, moved, renamed and deleted, but not trashed.
    Item(Text id, Text parent, const DeviceIndex::Entry& entry);
    // The same, with the type the entry's name gives worked out already.
    Item(Text id, Text parent, const DeviceIndex::Entry& entry, fileprovider::ContentType type);

    // The items of a folder's entries, in their order, with the identifiers and names the index holds for
    // them (DeviceIndex::record), leaving out each entry without an identifier. They are made in one
    // allocation, which lasts as long as any of them is held.
    static std::vector<std::shared_ptr<const Item>> inFolder(const Text& parent,
                                                             std::span<const DeviceIndex::Entry> entries,
                                                             std::span<const DeviceIndex::Shown> shown);

    // A folder of the system's own (the root, a place): no size, no date.
    Item(fileprovider::ItemIdentifier itemIdentifier, fileprovider::ItemIdentifier parentItemIdentifier,
         Text filename, fileprovider::ItemCapabilities capabilities);

    const fileprovider::ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    const fileprovider::ItemIdentifier& parentItemIdentifier() const override {
        return parentItemIdentifier_;
    }
    const Text& filename() const override { return filename_; }
    std::optional<fileprovider::ContentType> contentType() const override { return contentType_; }
    std::optional<std::int64_t> documentSize() const override { return documentSize_; }
    std::optional<fileprovider::Date> contentModificationDate() const override {
        return contentModificationDate_;
    }
    fileprovider::ItemCapabilities capabilities() const override { return capabilities_; }
    // Made from the size (0 when there is none) and the date (0 when there is none) when asked for.
    fileprovider::ItemVersion itemVersion() const override;

    // "<size>-<seconds since 1970>", the seconds in the shortest text that reads back to the same number and
    // with at least one digit after the point: 512-60.5, 0-0.0. Both versions carry it.
    static fileprovider::ItemVersion version(std::int64_t size, double secondsSince1970);

private:
    fileprovider::ItemIdentifier itemIdentifier_;
    fileprovider::ItemIdentifier parentItemIdentifier_;
    Text filename_;
    fileprovider::ContentType contentType_;
    std::optional<std::int64_t> documentSize_;
    std::optional<fileprovider::Date> contentModificationDate_;
    fileprovider::ItemCapabilities capabilities_;
};

} // namespace tovi::files
