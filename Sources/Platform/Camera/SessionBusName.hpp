#pragma once

#include "Platform/Camera/ReadableWatcher.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace sdbus {
class IConnection;
}

namespace tovi::camera {

// A well-known name on the user's session bus, held for the life of this object; the bus's messages are
// served on the owner's loop through `watch`. Owning the name is what completes a D-Bus activation.
class SessionBusName final {
public:
    class Taken : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Connects to the session bus; throws std::runtime_error when there is none.
    explicit SessionBusName(ReadableWatcher& watch);
    ~SessionBusName();
    SessionBusName(const SessionBusName&) = delete;
    SessionBusName& operator=(const SessionBusName&) = delete;

    // Throws Taken when another connection owns the name, std::runtime_error for other failures.
    void own(const std::string& name);

private:
    void serve();

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<ReadableWatcher::Watching> watching_;
};

} // namespace tovi::camera
