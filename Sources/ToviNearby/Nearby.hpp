#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviNearby/Central.hpp"
#include "ToviNearby/Peripheral.hpp"
#include "ToviNearby/ReplyOrder.hpp"
#include "ToviNearby/WifiJoin.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tovi::nearby {

// The longest input line read: no command comes near it (the longest carry a Bluetooth write's data or a
// Wi-Fi password), and a longer line is not kept whole, so that input without line feeds holds no more than
// this in memory.
inline constexpr std::size_t inputLineLimit = 1 << 20;
// The bytes of replies that may wait for standard output before input is held back (ReplyBackpressure).
inline constexpr std::size_t replyBacklog = 8 << 20;

// ToviNearby's commands: one input line at a time, trimmed, cut into words and handed to the part that
// carries it out; "probe" is answered here. Replies keep the order of their lines (ReplyOrder). An id that
// a reply would echo is echoed only when it is text (process::isText: UTF-8 without NUL or a line end): a
// "send" or "join" whose id isn't is refused with the id left out. Notes show what isn't text as U+FFFD, and
// quote no input past a word holding "join" (process::quotedInput), which a Wi-Fi password may follow.
//
// The probe line comes at once, or at most a second later: when the central's state isn't known yet, it
// is read a second later, and the look for a Wi-Fi interface (which asks the Wi-Fi service) is waited for
// no longer than that second either; a look that hasn't answered by then counts as the last answer a look
// gave, or as none. One look runs at a time, for every probe that waits.
//
// Used on the main queue only.
class Nearby final {
public:
    // Answers, on the main queue, whether there is a Wi-Fi interface (a look that may block, made elsewhere);
    // a look may never answer.
    using WifiLookup = std::function<void(std::function<void(bool present)> answer)>;

    Nearby(dispatch::Queue& mainQueue, Central& central, Peripheral& peripheral, WifiJoin& wifi,
           WifiLookup lookForWifi, ReplyOrder& replies);

    void run(std::string_view line);
    // A line longer than inputLineLimit, of which only its start was kept: "send" and "join" are refused as
    // their bad arguments are, when the start holds their id, "advertise" likewise; anything else is noted as
    // an unknown command, with the line's first 64 bytes.
    void runLong(std::string_view start);

private:
    struct Probe;

    void carryOut(std::string_view line);
    void refuseLong(std::string_view start);
    void probe();
    void wifiLooked(bool present);
    void finish(Probe& probe, bool late);

    dispatch::Queue& mainQueue_;
    Central& central_;
    Peripheral& peripheral_;
    WifiJoin& wifi_;
    WifiLookup lookForWifi_;
    ReplyOrder& replies_;
    Output output_;
    bool looking_ = false;
    std::optional<bool> lastWifi_;
    std::deque<std::shared_ptr<Probe>> waitingForWifi_;
};

} // namespace tovi::nearby
