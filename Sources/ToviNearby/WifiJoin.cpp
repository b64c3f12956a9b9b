#include "ToviNearby/WifiJoin.hpp"

namespace tovi::nearby {

WifiJoin::WifiJoin(dispatch::Queue& worker, std::shared_ptr<wifi::WifiNetworks> wifi, Output output)
    : worker_(worker), wifi_(std::move(wifi)), output_(std::move(output)) {}

void WifiJoin::join(const std::string& id, const std::string& name, const std::string& password) {
    worker_.async([this, id, name, password] { joinNow(id, name, password); });
}

void WifiJoin::leave() {
    worker_.async([this] {
        wifi_->disassociate();
        output_.say("left");
    });
}

void WifiJoin::noteRefusal(const wifi::WifiError& error, const std::string& password) {
    // The service's words could quote what it was given; the password never goes out with them.
    std::string text = error.what();
    for (std::size_t at; !password.empty() && (at = text.find(password)) != std::string::npos;) {
        text.replace(at, password.size(), "***");
    }
    output_.note("Join: " + text);
}

void WifiJoin::joinNow(const std::string& id, const std::string& name, const std::string& password) {
    const auto interface = wifi_->interfaceName();
    if (!interface || interface->empty()) {
        output_.say("joined " + id + " no no-wifi");
        return;
    }
    bool tryVisible = true;
    if (!wifi_->isPoweredOn()) {
        try {
            wifi_->powerOn();
        } catch (const wifi::WifiError& error) {
            noteRefusal(error, password);
            tryVisible = false;
        }
    }
    if (tryVisible && wifi_->scanFinds(name)) {
        try {
            wifi_->associate(name, password, false);
            output_.say("joined " + id + " yes " + *interface);
            return;
        } catch (const wifi::WifiError& error) {
            noteRefusal(error, password);
        }
    }
    // The last try: as a network that doesn't show its name.
    try {
        wifi_->associate(name, password, true);
        output_.say("joined " + id + " yes " + *interface);
    } catch (const wifi::WifiError& error) {
        noteRefusal(error, password);
        output_.say("joined " + id + " no failed");
    }
}

} // namespace tovi::nearby
