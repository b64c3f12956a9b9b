#include "Platform/Process/OutputLines.hpp"

#include <string>

namespace tovi::process {

OutputLines::OutputLines(LineWriter& output, LineWriter& error, Limits limits)
    : output_(output), error_(error), limits_(limits) {}

void OutputLines::say(std::string_view line) {
    std::lock_guard lock(mutex_);
    queueReply(line);
}

void OutputLines::sayIfRoom(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (repliesWaiting_ < limits_.roomy) {
        queueReply(line);
    }
}

// Under the lock, so that replies are queued in the order in which they were counted.
void OutputLines::queueReply(std::string_view line) {
    const std::size_t size = line.size() + 1;
    ++repliesWaiting_;
    bytesWaiting_ += size;
    outputQueue_.async([this, line = std::string(line), size] {
        output_.write(line);
        replyWritten(size);
    });
}

void OutputLines::replyWritten(std::size_t size) {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        --repliesWaiting_;
        bytesWaiting_ -= size;
        std::erase_if(waiters_, [&](Waiter& waiter) {
            if (bytesWaiting_ >= waiter.bound) {
                return false;
            }
            ready.push_back(std::move(waiter.then));
            return true;
        });
    }
    for (auto& then : ready) {
        then();
    }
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
            text += " (" + std::to_string(notesDropped_) +
                    (notesDropped_ == 1 ? " earlier note dropped)" : " earlier notes dropped)");
            notesDropped_ = 0;
        }
        errorQueue_.async([this, text = std::move(text)] {
            error_.write(text);
            std::lock_guard written(mutex_);
            --notesWaiting_;
        });
    }
}

std::size_t OutputLines::waitingOutput() const {
    std::lock_guard lock(mutex_);
    return bytesWaiting_;
}

void OutputLines::whenOutputBelow(std::size_t bound, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (bytesWaiting_ >= bound) {
            waiters_.push_back({bound, std::move(then)});
            return;
        }
    }
    then();
}

void OutputLines::whenNotesWritten(std::function<void()> then) {
    errorQueue_.async(std::move(then));
}

} // namespace tovi::process
