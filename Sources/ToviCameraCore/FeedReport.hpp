#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovi::camera {

// The feeder's counters of pictures sent into the sink's queue, taken from it by the extension and dropped
// because the queue was full, and the lines it writes about them: a summary every 5 s (only when something is
// sent or dropped), a last one for the rest when the feed ends, and, once in its life, a line when the
// extension stops taking pictures.
//
// A plain value: its owner serializes the calls. Times are nanoseconds of a monotonic clock; differences wrap
// modulo 2^64.
class FeedReport {
public:
    static constexpr std::uint64_t intervalNanos = 5'000'000'000;
    static constexpr std::uint64_t stallNanos = 3'000'000'000;
    static constexpr const char* stallLine = "Tovi Camera feed: the camera extension isn't taking frames";

    static std::string started(std::int64_t width, std::int64_t height);

    // A picture was put into the sink's queue; answers the lines due now.
    std::vector<std::string> didSend(std::uint64_t now);
    // A picture was not put in because the queue was full; answers the lines due now.
    std::vector<std::string> didDrop(std::uint64_t now);
    // The extension took a picture from the queue.
    void didTake();
    // The feed ends: the summary of what was counted since the last one, so that every picture is in a
    // summary; none when nothing was.
    std::vector<std::string> didEnd();

    std::int64_t sent() const { return sent_; }
    std::int64_t taken() const { return taken_; }
    std::int64_t dropped() const { return dropped_; }

    bool operator==(const FeedReport&) const = default;

private:
    std::vector<std::string> due(std::uint64_t now);
    // The summary line of the counts, which start again from 0.
    std::string summary();

    std::int64_t sent_ = 0;
    std::int64_t taken_ = 0;
    std::int64_t dropped_ = 0;
    std::optional<std::uint64_t> since_;
    std::optional<std::uint64_t> droppingSince_;
    std::optional<std::uint64_t> untakenSince_;
    bool saidStalled_ = false;
};

} // namespace tovi::camera
