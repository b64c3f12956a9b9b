#pragma once

#include "Platform/FileProvider/Enumerator.hpp"
#include "ToviFiles/DeviceState.hpp"

namespace tovi::files {

// Enumerates one container (the root included): its items in one page, its changes since the cached
// listing, and the domain's anchor. All work runs on the state's queue.
class FolderEnumerator final : public fileprovider::Enumerator {
public:
    FolderEnumerator() = delete;
    FolderEnumerator(DeviceState& state, fileprovider::ItemIdentifier container);

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page startingAt) override;
    bool offersChanges() const override { return true; }
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                          fileprovider::SyncAnchor from) override;
    void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) override;

private:
    DeviceState& state_;
    fileprovider::ItemIdentifier container_;
};

// Reports the changes of what the phone names as changed (or of every cached folder); it has no items.
class WorkingSetEnumerator final : public fileprovider::Enumerator {
public:
    WorkingSetEnumerator() = delete;
    explicit WorkingSetEnumerator(DeviceState& state);

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page startingAt) override;
    bool offersChanges() const override { return true; }
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                          fileprovider::SyncAnchor from) override;
    void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) override;

private:
    DeviceState& state_;
};

// The trash, which the phone does not have: always empty.
class EmptyEnumerator final : public fileprovider::Enumerator {
public:
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page startingAt) override;
};

} // namespace tovi::files
