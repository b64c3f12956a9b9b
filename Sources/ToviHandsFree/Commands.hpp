#pragma once

#include "ToviHandsFree/BluetoothAsk.hpp"
#include "ToviHandsFree/HandsFree.hpp"
#include "ToviHandsFree/PairedDevices.hpp"
#include "ToviHandsFree/Replies.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovi::handsfree {

// The longest input line read whole: no command comes near it (the longest carry a device's name or
// address). Of a longer line only the start is kept (runCut()), so that input without line feeds holds no
// more than this in memory.
inline constexpr std::size_t inputLineLimit = 1 << 20;
// How much of a cut line a note shows.
inline constexpr std::size_t shownOfCutLine = 64;
// The bytes of replies that may wait for standard output before input is held back (ReplyBackpressure).
inline constexpr std::size_t replyBacklog = 8 << 20;

// A line cut at its first blank: the command, and the whole rest of the line (its own blanks included) as
// the argument; empty when the line has no blank.
struct CommandLine {
    std::string_view command;
    std::string_view argument;

    static CommandLine cut(std::string_view line);
};

// The program's command table: runs each input line on the main queue, in arrival order.
class Commands final {
public:
    // How long the end of input waits for bluetoothd's answers to the lines read before it.
    static constexpr std::chrono::seconds endOfInputLimit{2};

    Commands(HandsFree& handsFree, PairedDevices& paired, BluetoothAsk& bluetooth, Replies& replies);
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // One line without its line end; trimmed here.
    void run(std::string_view line);
    // The start of a line longer than inputLineLimit, in its place among the others.
    void runCut(std::string_view start);

    // After the last line: once every line read that is answered at once has its line (waiting at most
    // endOfInputLimit for them), drops the connection and calls `end`. Outcomes still to come are not
    // waited for.
    void endOfInput(std::function<void()> end);

private:
    void carryOut(std::string_view line, bool cut);

    HandsFree& handsFree_;
    PairedDevices& paired_;
    BluetoothAsk& bluetooth_;
    Replies& replies_;
};

} // namespace tovi::handsfree
