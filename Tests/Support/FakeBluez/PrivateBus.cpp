#include "PrivateBus.hpp"

#include <stdexcept>

namespace tovi::testing {

PrivateBus::PrivateBus() {
    // The session configuration lets every client own any name, as the stand-ins for system daemons need.
    Subprocess::Options options;
    options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                         "--address=unix:path=" + (directory_ / "bus").string()};
    options.pipeStandardInput = false;
    daemon_ = std::make_unique<Subprocess>("/usr/bin/dbus-daemon", options);
    auto line = daemon_->readOutputLine();
    if (!line || line->empty()) {
        throw std::runtime_error("dbus-daemon gave no address");
    }
    address_ = *line;
}

PrivateBus::~PrivateBus() = default;

} // namespace tovi::testing
