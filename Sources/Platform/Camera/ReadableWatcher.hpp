#pragma once

#include <functional>
#include <memory>

namespace tovi::camera {

// Calls back on the owner's queue while a descriptor is readable (or closed, or failed). The callback must
// read until the descriptor would block, else it is called again.
class ReadableWatcher {
public:
    class Watching {
    public:
        virtual ~Watching() = default; // stops the callbacks
    };

    virtual ~ReadableWatcher() = default;
    virtual std::unique_ptr<Watching> watch(int descriptor, std::function<void()> readable) = 0;
};

} // namespace tovi::camera
