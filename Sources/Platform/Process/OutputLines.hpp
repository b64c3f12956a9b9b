#pragma once

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/LineWriter.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::process {

// A line program's standard output and standard error, each written from a thread of its own, so that a
// reader that stops reading holds up only that stream's thread: never the main queue, a worker or the other
// stream. Lines of one stream go out in the order in which they were given, each whole.
//
// - say(): a reply. Never dropped. The bytes that wait are counted (waitingOutput()), so that a program
//   can hold back what brings replies (its input, a phone's writes) until they drain (whenOutputBelow())
//   rather than keep them in memory without bound. Waiting replies are kept as their bytes, so that what
//   waits costs about what is counted.
// - hold()/letGo(): a reply that the program keeps back for now (in order behind one still owed) waits as
//   much as one given to say(), and is counted with them.
// - sayIfRoom(): a reply that is soon stale (a scan's sightings): dropped while `roomy` replies or more wait.
// - note(): dropped while `notes` notes or more wait; the next note that is taken says how many were
//   dropped before it.
//
// Safe from any thread. The destructor waits for the line that is being written and drops the rest: a
// program ends without it (EndLatch), a test reads what it gave.
class OutputLines final {
public:
    struct Limits {
        std::size_t roomy = 256;
        std::size_t notes = 256;
    };

    OutputLines(LineWriter& output, LineWriter& error, Limits limits);
    OutputLines(LineWriter& output, LineWriter& error) : OutputLines(output, error, Limits{}) {}
    ~OutputLines();
    OutputLines(const OutputLines&) = delete;
    OutputLines& operator=(const OutputLines&) = delete;

    void say(std::string_view line);
    void sayIfRoom(std::string_view line);
    void note(std::string_view line);

    // Counts `line` as a reply that waits, from hold() until letGo(), while the program keeps it back
    // before it says it; letGo() comes after say() when the line goes out, so that the count doesn't dip.
    void hold(std::string_view line);
    void letGo(std::string_view line);

    // The bytes of replies (line feeds included) that have been given or held and not yet written.
    std::size_t waitingOutput() const;

    // Calls `then` once fewer than `bound` bytes of replies wait: at once, on the calling thread, when that
    // is so already; otherwise right after the write that brings them below, on standard output's thread, or
    // in the letGo() that does. `then` should only hand work to a queue of its own.
    void whenOutputBelow(std::size_t bound, std::function<void()> then);

    // Calls `then` on standard error's thread once every note taken before has been written (or its write
    // failed), so that a program that ends can let its last notes out while standard error is read.
    void whenNotesWritten(std::function<void()> then);

private:
    struct Waiter {
        std::size_t bound;
        std::function<void()> then;
    };

    void queueReply(std::string_view line);
    void writeReplies();
    void replyWritten(std::size_t size);
    std::size_t waiting() const;
    void callReadyWaiters(std::unique_lock<std::mutex>& lock);

    LineWriter& output_;
    LineWriter& error_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::size_t repliesWaiting_ = 0;
    std::size_t bytesWaiting_ = 0; // of the replies given
    std::size_t bytesHeld_ = 0;    // of the replies held
    // The replies not yet taken for writing, in order, each line with its line feed, in blocks of about
    // replyBlock bytes; writingReplies_ while a piece of work on outputQueue_ writes them.
    static constexpr std::size_t replyBlock = 64 << 10;
    std::deque<std::string> replies_;
    bool writingReplies_ = false;
    std::atomic<bool> closing_{false};
    std::vector<Waiter> waiters_;
    std::size_t notesWaiting_ = 0;
    std::size_t notesDropped_ = 0;
    // Last, so that they stop before what their work touches goes.
    dispatch::SerialQueue outputQueue_{"now.zentorvik.output"};
    dispatch::SerialQueue errorQueue_{"now.zentorvik.notes"};
};

} // namespace tovi::process
