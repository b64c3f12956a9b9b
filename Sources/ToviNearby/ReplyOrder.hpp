#pragma once

#include "Platform/Process/OutputLines.hpp"
#include "ToviNearby/Output.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace tovi::nearby {

// Keeps the replies that lines give at once in the order of their lines. A reply that a line owes in its
// place but gives later (the probe's, which may wait a second; one that waits for bluetoothd's first answer)
// holds back the replies of the lines after it until it is given, or given up. Replies that come later
// through a callback (a write's outcome, a join's end, an advertisement's start, sightings, inbox writes) go
// out when they come, and notes are never held. A reply kept back is counted as waiting (HeldReplies), so
// that lines read while a reply is owed are held back as those whose replies are not read.
//
// Used on the main queue, which runs the lines; the Output it makes may be called from any thread, and a
// reply counts as the running line's own when it is said on the thread that runs it, while it runs.
class ReplyOrder final {
public:
    ReplyOrder(Output output, HeldReplies held);
    // The program's: lines to its standard streams, the replies kept back counted with those unwritten there.
    explicit ReplyOrder(process::OutputLines& lines);
    ReplyOrder(const ReplyOrder&) = delete;
    ReplyOrder& operator=(const ReplyOrder&) = delete;

    // The output for the parts that carry lines out.
    Output output();

    // Runs one line: what it says meanwhile on this thread are its replies, in their place.
    void run(const std::function<void()>& line);

    // While a line runs: a reply that it owes in its place, given later (once) through the answer.
    Answer owe();

private:
    void say(std::string_view line);
    void answer(std::uint64_t reply, std::optional<std::string_view> line);
    void flush();

    Output output_;
    HeldReplies held_;
    // Replies waiting behind one still owed: a line's text, or the number of a reply owed.
    std::deque<std::variant<std::string, std::uint64_t>> waiting_;
    std::uint64_t nextOwed_ = 0;
    std::atomic<std::thread::id> running_{};
};

} // namespace tovi::nearby
