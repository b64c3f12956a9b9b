#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Wifi/WifiNetworks.hpp"
#include "ToviNearby/Output.hpp"

#include <memory>
#include <stop_token>
#include <string>

namespace tovi::nearby {

// "join" and "leave", each ending with exactly one line. The work may block (every wait of the Wi-Fi service
// is bounded), so it never runs on the main queue.
//
// Joins run one at a time, in the order they came, on a lane of their own; a leave runs on another lane,
// beside a join under way rather than behind it, and ends every join that came before it: one still waiting
// to start answers "joined ID no failed" at once, and one under way gives up at its next step, taking down a
// connection it brought up, so "join A; leave" never ends joined.
//
// A network the scan didn't see, or one whose association failed, is tried once more as a network that
// hides its name. The password reaches only the Wi-Fi service: never a line, a note or a command line.
//
// join() and leave() are called on one thread (the main queue).
class WifiJoin final {
public:
    struct Lane {
        dispatch::Queue& queue;                   // a serial queue that only this object uses
        std::shared_ptr<wifi::WifiNetworks> wifi; // used only on that queue
    };

    WifiJoin(Lane joining, Lane leaving, Output output);

    void join(const std::string& id, const std::string& name, const std::string& password);
    void leave();

private:
    void joinNow(const std::string& id, const std::string& name, const std::string& password,
                 const std::stop_token& stop);
    void noteRefusal(const wifi::WifiError& error, const std::string& password);

    Lane joining_;
    Lane leaving_;
    Output output_;
    std::stop_source joins_; // stops the joins that came since the last leave
};

} // namespace tovi::nearby
