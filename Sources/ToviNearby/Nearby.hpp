#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviNearby/Central.hpp"
#include "ToviNearby/Output.hpp"
#include "ToviNearby/Peripheral.hpp"
#include "ToviNearby/WifiJoin.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace tovi::nearby {

// The longest input line read: no command comes near it (the longest carry a Bluetooth write's data or a
// Wi-Fi password), and a longer line is skipped up to its line feed, so that input without line feeds holds
// no more than this in memory.
inline constexpr std::size_t inputLineLimit = 1 << 20;

// ToviNearby's commands: one input line at a time, trimmed, cut into words and handed to the part that
// carries it out; "probe" is answered here.
//
// Used on the main queue only.
class Nearby final {
public:
    // Answers, on the main queue, whether there is a Wi-Fi interface (a look that may block, made elsewhere).
    using WifiLookup = std::function<void(std::function<void(bool present)> answer)>;

    Nearby(dispatch::Queue& mainQueue, Central& central, Peripheral& peripheral, WifiJoin& wifi,
           WifiLookup lookForWifi, Output output);

    void run(std::string_view line);
    void probe();

private:
    void answerProbe();

    dispatch::Queue& mainQueue_;
    Central& central_;
    Peripheral& peripheral_;
    WifiJoin& wifi_;
    WifiLookup lookForWifi_;
    Output output_;
};

} // namespace tovi::nearby
