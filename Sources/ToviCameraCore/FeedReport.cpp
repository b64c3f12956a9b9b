/*
 * Keeps the feeder's sent, taken and dropped counts and decides which log lines are due. didSend
 * and didDrop update the counts and the two stall timers, then ask due for a once-only stall line
 * and the periodic summary; didTake only counts and clears the untaken timer.
 */
#include "ToviCameraCore/FeedReport.hpp"

#include "Platform/Process/Utf8Text.hpp"

namespace tovi::camera {

std::string FeedReport::started(std::int64_t width, std::int64_t height) {
    return "Tovi Camera feed: started the camera's input at " + process::sizeText(width, height);
}

std::vector<std::string> FeedReport::didSend(std::uint64_t now) {
    ++sent_;
    // A send means the queue had room, so any run of drops is over.
    droppingSince_.reset();
    // Only the first send since the last take starts the wait, so the timer measures the oldest
    // untaken picture.
    if (!untakenSince_) {
        untakenSince_ = now;
    }
    return due(now);
}

std::vector<std::string> FeedReport::didDrop(std::uint64_t now) {
    ++dropped_;
    if (!droppingSince_) {
        droppingSince_ = now;
    }
    return due(now);
}

void FeedReport::didTake() {
    ++taken_;
    untakenSince_.reset();
}

std::vector<std::string> FeedReport::due(std::uint64_t now) {
    std::vector<std::string> lines;
    if (!saidStalled_) {
        const bool dropsLasted = droppingSince_ && now - *droppingSince_ >= stallNanos;
        const bool pictureWaited = untakenSince_ && now - *untakenSince_ >= stallNanos;
        if (dropsLasted || pictureWaited) {
            saidStalled_ = true;
            lines.emplace_back(stallLine);
        }
    }
    // The first call only starts the interval: a send at 0 and a drop at 5,000,000,000 give a
    // summary at the drop.
    if (!since_) {
        since_ = now;
    } else if (now - *since_ >= intervalNanos) {
        lines.push_back(summary());
        since_ = now;
    }
    return lines;
}

std::vector<std::string> FeedReport::didEnd() {
    // Nothing is reported when nothing was counted since the last summary.
    if (sent_ == 0 && taken_ == 0 && dropped_ == 0) {
        return {};
    }
    return {summary()};
}

std::string FeedReport::summary() {
    std::string line = "Tovi Camera feed: sent " + std::to_string(sent_) + ", taken " +
                       std::to_string(taken_) + ", dropped " + std::to_string(dropped_) + " (queue full)";
    sent_ = taken_ = dropped_ = 0;
    return line;
}

} // namespace tovi::camera
