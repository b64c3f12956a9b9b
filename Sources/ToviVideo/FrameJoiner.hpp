#pragma once

#include "ToviVideo/Bytes.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tovi::video {

// Rejoins access units that the sender cut into pieces: an access unit longer than `pieceBytes` - 1 comes as
// pieces of exactly `pieceBytes` bytes followed by one shorter piece (possibly empty).
class FrameJoiner {
public:
    static constexpr std::int64_t pieceBytes = 1'048'575;
    // More than this is never held: a sender that keeps sending full pieces cannot exhaust memory.
    static constexpr std::int64_t maxHeldBytes = 64 * 1024 * 1024;

    struct Taken {
        std::vector<Bytes> units; // access units completed, in order (zero, one or two)
        std::int64_t dropped = 0; // bytes held of an access unit that grew too long and was given up
    };

    explicit FrameJoiner(std::int64_t piece = pieceBytes, std::int64_t maxHeld = maxHeldBytes);

    // Takes one video record's payload.
    Taken take(std::span<const std::uint8_t> piece);

private:
    std::int64_t pieceBytes_;
    std::int64_t maxHeldBytes_;
    Bytes held_;
    // After an access unit grew too long, its remaining pieces are passed over until it ends.
    bool skipping_ = false;
};

} // namespace tovi::video
