#pragma once

#include "Platform/FileProvider/Extension.hpp"
#include "ToviFiles/DeviceState.hpp"

#include <memory>

namespace tovi::files {

// The principal class of the extension: one per domain. Every callback hands its work to the domain's
// state, on its serial queue or, for downloads and thumbnails, on its transfers queue, and returns at once.
class FileProviderExtension final : public fileprovider::ReplicatedExtension,
                                    public fileprovider::Thumbnailing {
public:
    FileProviderExtension() = delete;
    explicit FileProviderExtension(fileprovider::Domain domain);
    // With the places and parts the state stands on named (see DeviceState::Setup).
    FileProviderExtension(fileprovider::Domain domain, DeviceState::Setup setup);

    const fileprovider::Domain& domain() const { return domain_; }
    DeviceState& state() const { return *state_; }

    void invalidate() override;
    std::shared_ptr<fileprovider::Progress> item(const fileprovider::ItemIdentifier& identifier,
                                                 ItemCompletion completion) override;
    std::shared_ptr<fileprovider::Progress>
    fetchContents(const fileprovider::ItemIdentifier& identifier,
                  std::optional<fileprovider::ItemVersion> requestedVersion,
                  ContentsCompletion completion) override;
    std::shared_ptr<fileprovider::Progress> createItem(fileprovider::ItemPointer itemTemplate,
                                                       fileprovider::ItemFields fields,
                                                       std::optional<std::filesystem::path> contents,
                                                       fileprovider::CreateItemOptions options,
                                                       ChangeCompletion completion) override;
    std::shared_ptr<fileprovider::Progress>
    modifyItem(fileprovider::ItemPointer item, fileprovider::ItemVersion baseVersion,
               fileprovider::ItemFields changedFields, std::optional<std::filesystem::path> contents,
               fileprovider::ModifyItemOptions options, ChangeCompletion completion) override;
    std::shared_ptr<fileprovider::Progress> deleteItem(const fileprovider::ItemIdentifier& identifier,
                                                       fileprovider::ItemVersion baseVersion,
                                                       fileprovider::DeleteItemOptions options,
                                                       fileprovider::ErrorCompletion completion) override;
    std::shared_ptr<fileprovider::Enumerator>
    enumerator(const fileprovider::ItemIdentifier& container) override;
    std::shared_ptr<fileprovider::Progress>
    fetchThumbnails(std::vector<fileprovider::ItemIdentifier> identifiers, fileprovider::Size requestedSize,
                    ThumbnailCompletion perThumbnailCompletion,
                    fileprovider::ErrorCompletion completion) override;

    // The size in pixels that the phone is asked for: the larger side, rounded up and clamped into a signed
    // 64-bit number; absent (no thumbnails at all) for a size that is not a finite number.
    static std::optional<std::int64_t> thumbnailPixels(fileprovider::Size requestedSize);

private:
    fileprovider::Domain domain_;
    std::unique_ptr<DeviceState> state_;
};

} // namespace tovi::files
