/*
 * Rejoins access units that arrive in pieces. Full-size pieces collect in held_ until either a
 * shorter piece or a new Annex B start closes the unit. A unit whose held bytes would pass
 * maxHeldBytes_ is given up, and its remaining pieces are skipped.
 */
#include "ToviVideo/FrameJoiner.hpp"

#include "ToviVideo/AnnexB.hpp"

namespace tovi::video {

FrameJoiner::FrameJoiner(std::int64_t piece, std::int64_t maxHeld)
    : pieceBytes_(piece), maxHeldBytes_(maxHeld) {}

FrameJoiner::Taken FrameJoiner::take(std::span<const std::uint8_t> piece) {
    Taken taken;
    const bool startsFrame = AnnexB::startsFrame(piece);
    // A new access unit begins while one is held: the held one was a whole number of pieces, or its last
    // piece never came.
    if (startsFrame) {
        skipping_ = false;
        if (!held_.empty()) {
            taken.units.push_back(std::move(held_));
            held_ = Bytes{};
        }
    }
    // A piece of pieceBytes_ or more means more of the unit follows. For example, with pieceBytes_
    // 4, pieces of 4, 4 and 1 bytes yield one 9-byte unit.
    const bool full = static_cast<std::int64_t>(piece.size()) >= pieceBytes_;
    if (skipping_) {
        // Skipping lasts through full pieces; the first short piece ends the given-up unit and is
        // dropped as well.
        skipping_ = full;
        return taken;
    }
    if (full) {
        if (static_cast<std::int64_t>(held_.size() + piece.size()) > maxHeldBytes_) {
            taken.dropped = static_cast<std::int64_t>(held_.size() + piece.size());
            held_ = Bytes{};
            skipping_ = true;
            return taken;
        }
        held_.insert(held_.end(), piece.begin(), piece.end());
        return taken;
    }
    if (held_.empty()) {
        if (!piece.empty()) {
            taken.units.emplace_back(piece.begin(), piece.end());
        }
        return taken;
    }
    held_.insert(held_.end(), piece.begin(), piece.end());
    taken.units.push_back(std::move(held_));
    held_ = Bytes{};
    return taken;
}

} // namespace tovi::video
