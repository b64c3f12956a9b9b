#pragma once

#include <memory>
#include <utility>

namespace tovi::dispatch {

// Tells the callbacks an object hands out whether that object still exists, so that a callback which runs
// after its owner went (a reply that comes late, work queued before the owner was destroyed, an event whose
// handler destroyed the owner) does nothing instead of touching what is gone.
//
// The owner holds the guard as its last member, so that the guard ends as soon as the owner's destructor
// body has run and before any other member goes, and hands out tokens or guarded callbacks made from it.
// Tokens are copied freely and may outlive the guard: from its end on they say the owner is gone. A callback
// made by guard() does its work while the owner exists and nothing once it is gone.
//
// The guard is no lock. It is made, checked and ended on the one queue where its owner lives (for most
// owners the main queue), so that the owner cannot go between a check and the work after it; tokens may be
// carried through other threads but are checked only there. Work that runs on another thread and must keep
// its object alive while it runs shares the object instead (std::shared_ptr, std::weak_ptr::lock).
class LifetimeGuard final {
public:
    class Token final {
    public:
        // True while the owner exists.
        explicit operator bool() const noexcept { return !owner_.expired(); }

    private:
        friend class LifetimeGuard;
        explicit Token(std::weak_ptr<const int> owner) : owner_(std::move(owner)) {}
        std::weak_ptr<const int> owner_;
    };

    LifetimeGuard() = default;
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    Token token() const { return Token(owner_); }

    // `work` wrapped so that it runs, with the arguments the wrapper is called with, only while the owner
    // exists. What `work` answers is dropped: the wrapper answers nothing.
    template <typename Work>
    auto guard(Work work) const {
        return [alive = token(), work = std::move(work)](auto&&... arguments) mutable {
            if (alive) {
                work(std::forward<decltype(arguments)>(arguments)...);
            }
        };
    }

private:
    std::shared_ptr<const int> owner_ = std::make_shared<const int>(0);
};

} // namespace tovi::dispatch
