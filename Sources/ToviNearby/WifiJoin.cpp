/*
 * Runs joins on the joining lane and leaves on the leaving lane. Each join captures a stop token
 * from the source that is current when it is queued. leave() stops that source and replaces it, so
 * earlier joins see the stop and later ones do not. joinNow tries powering on, then a visible
 * association, then a hidden one, and every path says exactly one "joined" line.
 */
#include "ToviNearby/WifiJoin.hpp"

#include "Platform/Process/Utf8Text.hpp"

namespace tovi::nearby {

WifiJoin::WifiJoin(Lane joining, Lane leaving, Output output)
    : joining_(std::move(joining)), leaving_(std::move(leaving)), output_(std::move(output)) {}

void WifiJoin::join(const std::string& id, const std::string& name, const std::string& password) {
    joining_.queue.async(
        [this, id, name, password, stop = joins_.get_token()] { joinNow(id, name, password, stop); });
}

void WifiJoin::leave() {
    joins_.request_stop();
    // A fresh source is made after the stop, so joins queued after this leave are not stopped by
    // it.
    joins_ = std::stop_source();
    leaving_.queue.async([this] {
        leaving_.wifi->disassociate();
        output_.say("left");
    });
}

void WifiJoin::noteRefusal(const wifi::WifiError& error, const std::string& password) {
    // The service's words could quote what it was given; the password never goes out with them.
    std::string text = error.what();
    // Every occurrence is replaced, searching from the start each time. An empty password skips
    // the loop, since find would match it at position 0 forever.
    for (std::size_t at; !password.empty() && (at = text.find(password)) != std::string::npos;) {
        text.replace(at, password.size(), "***");
    }
    output_.note("Join: " + process::readable(text, noteQuoteLimit));
}

void WifiJoin::joinNow(const std::string& id, const std::string& name, const std::string& password,
                       const std::stop_token& stop) {
    const auto failed = [&] { output_.say("joined " + id + " no failed"); };
    // A join queued before a leave answers "failed" without touching Wi-Fi.
    if (stop.stop_requested()) {
        return failed();
    }
    auto& wifi = *joining_.wifi;
    const auto interface = wifi.interfaceName();
    if (!interface || interface->empty()) {
        output_.say("joined " + id + " no no-wifi");
        return;
    }
    // A step that ended because a leave came is no refusal to note.
    const auto refused = [&](const wifi::WifiError& error) {
        // Errors caused by a leave's stop aren't noted, but the join still ends with its one line.
        if (!stop.stop_requested()) {
            noteRefusal(error, password);
        }
    };
    bool tryVisible = true;
    if (!wifi.isPoweredOn()) {
        try {
            wifi.powerOn(stop);
        } catch (const wifi::WifiError& error) {
            refused(error);
            // Power-on failed: the scan is skipped, and only the hidden-network try remains.
            tryVisible = false;
        }
    }
    if (tryVisible && wifi.scanFinds(name, stop)) {
        try {
            wifi.associate(name, password, false, stop);
            output_.say("joined " + id + " yes " + *interface);
            return;
        } catch (const wifi::WifiError& error) {
            refused(error);
        }
    }
    // A leave that came during the visible try ends the join before the hidden try.
    if (stop.stop_requested()) {
        return failed();
    }
    // The last try: as a network that doesn't show its name.
    try {
        // The last try passes true to associate and is reached when the scan missed the name or
        // the visible association threw.
        wifi.associate(name, password, true, stop);
        output_.say("joined " + id + " yes " + *interface);
    } catch (const wifi::WifiError& error) {
        refused(error);
        failed();
    }
}

} // namespace tovi::nearby
