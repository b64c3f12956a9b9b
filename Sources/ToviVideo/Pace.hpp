#pragma once

#include <cstdint>
#include <optional>

namespace tovi::video {

// Lets an event through when at least `intervalNanos` have passed on a monotonic clock since the last one
// let through.
class Pace {
public:
    explicit Pace(std::uint64_t intervalNanos);

    // True, and `now` becomes the last time, when the event may happen; false (nothing changes) otherwise.
    // Differences are taken modulo 2^64.
    bool take(std::uint64_t now);

private:
    std::uint64_t intervalNanos_;
    std::optional<std::uint64_t> last_;
};

// At most one key-frame request per 250 ms.
class KeyFrameAsks {
public:
    static constexpr std::uint64_t intervalNanos = 250'000'000;

    bool ask(std::uint64_t now) { return pace_.take(now); }

private:
    Pace pace_{intervalNanos};
};

} // namespace tovi::video
