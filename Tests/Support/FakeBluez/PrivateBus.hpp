#pragma once

#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"

#include <memory>
#include <string>

namespace tovi::testing {

// A dbus-daemon of the test's own, started and stopped by PID, that stands for the system bus: programs reach
// it through DBUS_SYSTEM_BUS_ADDRESS=address(), so nothing of the machine's own buses is touched.
class PrivateBus final {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    TemporaryDirectory directory_;
    std::unique_ptr<Subprocess> daemon_;
    std::string address_;
};

} // namespace tovi::testing
