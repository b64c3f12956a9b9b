/*
 * Replies are appended to blocks in replies_ under mutex_. The first reply queued while no drain
 * runs schedules writeReplies on outputQueue_. That drain writes each line through output_ and,
 * after each one, lowers the counts and runs every waiter whose bound now exceeds the waiting
 * bytes. Held bytes share that count, so letGo releases waiters in the same way. Notes go to
 * errorQueue_ as one task each, limited through notesWaiting_.
 */
#include "Platform/Process/OutputLines.hpp"

#include <algorithm>
#include <string>

namespace tovi::process {

OutputLines::OutputLines(LineWriter& output, LineWriter& error, Limits limits)
    : output_(output), error_(error), limits_(limits) {}

OutputLines::~OutputLines() {
    // writeReplies checks this flag before each line, so a drain under way stops after its current
    // line.
    closing_.store(true, std::memory_order_release);
}

void OutputLines::say(std::string_view line) {
    std::lock_guard lock(mutex_);
    queueReply(line);
}

void OutputLines::sayIfRoom(std::string_view line) {
    std::lock_guard lock(mutex_);
    // roomy is compared with waiting lines, not bytes: with the default 256, a 257th is dropped.
    if (repliesWaiting_ < limits_.roomy) {
        queueReply(line);
    }
}

// Under the lock, so that replies are queued in the order in which they were counted. A line feed inside a
// reply makes two lines of it, each counted and written on its own.
void OutputLines::queueReply(std::string_view line) {
    // Example: "a\nb" counts 2 replies and 4 bytes, matching the two 2-byte lines that
    // replyWritten later subtracts.
    repliesWaiting_ += 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
    bytesWaiting_ += line.size() + 1;
    // A new block starts once the last holds replyBlock bytes or more, so a block can exceed it by
    // one reply.
    if (replies_.empty() || replies_.back().size() >= replyBlock) {
        replies_.emplace_back();
    }
    replies_.back().append(line).push_back('\n');
    // writingReplies_ keeps at most one drain task queued or running; it is cleared only under the
    // lock once replies_ is empty.
    if (!writingReplies_) {
        writingReplies_ = true;
        outputQueue_.async([this] { writeReplies(); });
    }
}

// On outputQueue_: a block at a time, each line in a write of its own, until none waits or the object goes.
void OutputLines::writeReplies() {
    for (;;) {
        std::string block;
        {
            std::lock_guard lock(mutex_);
            if (replies_.empty()) {
                writingReplies_ = false;
                return;
            }
            // The block is taken out under the lock and written without it, so say() never waits
            // for a slow reader.
            block = std::move(replies_.front());
            replies_.pop_front();
        }
        // Every block ends in LF, so find always hits and start reaches block.size() exactly.
        for (std::size_t start = 0, end; start < block.size(); start = end + 1) {
            if (closing_.load(std::memory_order_acquire)) {
                return;
            }
            end = block.find('\n', start);
            output_.write(std::string_view(block).substr(start, end - start));
            // The counts are lowered whatever write answered, so waiters are still released when
            // the reader is gone.
            replyWritten(end - start + 1);
        }
    }
}

void OutputLines::replyWritten(std::size_t size) {
    std::unique_lock lock(mutex_);
    --repliesWaiting_;
    bytesWaiting_ -= size;
    callReadyWaiters(lock);
}

void OutputLines::hold(std::string_view line) {
    std::lock_guard lock(mutex_);
    bytesHeld_ += line.size() + 1;
}

void OutputLines::letGo(std::string_view line) {
    std::unique_lock lock(mutex_);
    bytesHeld_ -= line.size() + 1;
    callReadyWaiters(lock);
}

// Under the lock, which it lets go of before the waiters run.
void OutputLines::callReadyWaiters(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> ready;
    std::erase_if(waiters_, [&](Waiter& waiter) {
        // A waiter runs only once waiting() is strictly below its bound: with bound 1024, 1024
        // waiting bytes keep it.
        if (waiting() >= waiter.bound) {
            return false;
        }
        ready.push_back(std::move(waiter.then));
        return true;
    });
    // Unlocking first lets a waiter call back into this object without blocking on mutex_.
    lock.unlock();
    for (auto& then : ready) {
        then();
    }
}

// Under the lock.
std::size_t OutputLines::waiting() const {
    return bytesWaiting_ + bytesHeld_;
}

void OutputLines::note(std::string_view line) {
    std::string text(line);
    {
        std::lock_guard lock(mutex_);
        if (notesWaiting_ >= limits_.notes) {
            ++notesDropped_;
            return;
        }
        ++notesWaiting_;
        if (notesDropped_ > 0) {
            // Example: after 3 drops, the note "x" goes out as "x (3 earlier notes dropped)".
            text += " (" + std::to_string(notesDropped_) +
                    (notesDropped_ == 1 ? " earlier note dropped)" : " earlier notes dropped)");
            notesDropped_ = 0;
        }
        errorQueue_.async([this, text = std::move(text)] {
            error_.write(text);
            std::lock_guard written(mutex_);
            // The count drops only after the write, so a stalled standard error soon reaches the
            // limit and drops later notes.
            --notesWaiting_;
        });
    }
}

std::size_t OutputLines::waitingOutput() const {
    std::lock_guard lock(mutex_);
    return waiting();
}

void OutputLines::whenOutputBelow(std::size_t bound, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (waiting() >= bound) {
            waiters_.push_back({bound, std::move(then)});
            return;
        }
    }
    // Called outside the lock, on the caller's thread.
    then();
}

void OutputLines::whenNotesWritten(std::function<void()> then) {
    // errorQueue_ is serial, so `then` runs after every note task queued before it.
    errorQueue_.async(std::move(then));
}

} // namespace tovi::process
