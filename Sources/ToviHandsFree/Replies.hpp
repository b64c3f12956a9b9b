#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Timer.hpp"
#include "Platform/Process/OutputLines.hpp"
#include "ToviHandsFree/Output.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::handsfree {

// The program's lines in the order the main application reads them.
//
// A command that is answered at once (the check line, the paired-device list, a disconnection's result, the
// Bluetooth permission, a "connect" that finds no phone) takes its place among the lines when it runs, and
// its line goes out there, also when bluetoothd has to answer before it is known: no line of a command read
// later overtakes it. Every other line is an event (a connection's outcome, the call audio, a device's
// change) and goes out behind every place taken so far. Notes go to standard error at once: they keep no
// order with the lines. A line kept back behind a place still waiting counts as one that waits to be written
// (Output::hold), so that commands read meanwhile are held back as those whose lines are not read.
//
// Lives on the main queue: every call, and the last copy of a Place going, happens there.
class Replies final {
public:
    // One command's place among the lines. Copies share it; it holds at most one line, and once every copy
    // has gone without one, the place is given up and the lines behind it go out.
    class Place final {
    public:
        // The command's line; a second one, or one after the end of input gave up waiting, is dropped.
        void say(std::string line) const;

    private:
        friend class Replies;
        struct Held;
        explicit Place(std::shared_ptr<Held> held) : held_(std::move(held)) {}
        std::shared_ptr<Held> held_;
    };

    Replies(dispatch::Queue& main, Output output);
    // The program's: lines to its standard streams, those kept back counted with those unwritten there.
    Replies(dispatch::Queue& main, process::OutputLines& lines);
    ~Replies();
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    // A place for the line of the command that runs now. `fallback` is its line when the end of input gives
    // up waiting for it (finish()); without one the place is given up then.
    Place reserve(std::optional<std::string> fallback = std::nullopt);
    // An event's line: now, or behind the places still waiting for their line.
    void say(std::string line);
    // A note, at once; bytes that are no text (and line ends) are shown as U+FFFD.
    void note(std::string_view note);

    // At the end of input: runs `then` on the main queue once every place taken has its line, or after
    // `limit`, when each place still waiting gets its fallback. Once. Lines said after that are dropped.
    void finish(dispatch::Nanoseconds limit, std::function<void()> then);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::handsfree
