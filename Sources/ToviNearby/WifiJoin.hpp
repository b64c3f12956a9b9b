#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Wifi/WifiNetworks.hpp"
#include "ToviNearby/Output.hpp"

#include <memory>
#include <string>

namespace tovi::nearby {

// "join" and "leave": each runs as one piece of work on a serial worker queue of its own, in the order the
// commands came (so "join A; leave" can't end joined), and each ends with exactly one line. The work may
// block (every wait of the Wi-Fi service is bounded), so it never runs on the main queue.
//
// A network the scan didn't see, or one whose association failed, is tried once more as a network that
// hides its name. The password reaches only the Wi-Fi service: never a line, a note or a command line.
class WifiJoin final {
public:
    // `worker` is a serial queue that only this object uses; `wifi` is used only on it.
    WifiJoin(dispatch::Queue& worker, std::shared_ptr<wifi::WifiNetworks> wifi, Output output);

    void join(const std::string& id, const std::string& name, const std::string& password);
    void leave();

private:
    void joinNow(const std::string& id, const std::string& name, const std::string& password);
    void noteRefusal(const wifi::WifiError& error, const std::string& password);

    dispatch::Queue& worker_;
    std::shared_ptr<wifi::WifiNetworks> wifi_;
    Output output_;
};

} // namespace tovi::nearby
