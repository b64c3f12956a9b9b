/*
 * Owns one file descriptor and closes it when destroyed or reset. A move hands the number on and
 * leaves the source at -1, and copies are deleted, so only one owner ever closes a given
 * descriptor.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace tovi::process {

// A file descriptor that is closed when its owner goes; moves hand the ownership on.
class OwnedDescriptor final {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        if (this != &other) {
            // The number is taken from `other` first, then reset closes this object's old
            // descriptor before holding it.
            reset(std::exchange(other.descriptor_, -1));
        }
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    // The caller now owns the returned descriptor and must close it; this object holds none
    // afterwards.
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int descriptor = -1) {
        // A negative value means none is held, so resetting an empty owner closes nothing.
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

} // namespace tovi::process
