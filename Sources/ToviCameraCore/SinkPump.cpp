/*
 * Keeps the state for pulling one request at a time. authorize bumps the generation, start and
 * stop count sink starts, tick issues or replaces a token, and answered matches a returned token
 * against the outstanding one.
 */
#include "ToviCameraCore/SinkPump.hpp"

namespace tovi::camera {

std::int64_t SinkPump::authorize() {
    ++generation_;
    hasClient_ = true;
    // The previous client's request is dropped, so the next tick issues a fresh token in the new
    // generation.
    outstanding_.reset();
    return generation_;
}

std::int64_t SinkPump::start() {
    return ++started_;
}

std::int64_t SinkPump::stop() {
    // A stop with no start in force still answers 0 rather than going negative.
    const std::int64_t left = started_ - 1;
    if (left > 0) {
        started_ = left;
        return left;
    }
    started_ = 0;
    hasClient_ = false;
    outstanding_.reset();
    return 0;
}

SinkPump::Token SinkPump::issue(std::uint64_t now) {
    ++serial_;
    outstanding_ = Token{generation_, serial_};
    outstandingSince_ = now;
    return *outstanding_;
}

SinkPump::Tick SinkPump::tick(std::uint64_t now) {
    if (!isRunning()) {
        return Wait{};
    }
    if (!outstanding_) {
        return Request{issue(now)};
    }
    const std::uint64_t waited = now - outstandingSince_;
    // A wait of exactly lostAfterNanos still waits; only a longer one issues a replacement with a
    // new serial.
    if (waited > lostAfterNanos) {
        return Lost{waited, issue(now)};
    }
    return Wait{};
}

SinkPump::Answer SinkPump::answered(Token token) {
    // Any answer after stop has cleared the client counts as an old client's, even one with the
    // current generation.
    if (token.generation != generation_ || !hasClient_) {
        return Answer::oldClient;
    }
    if (!outstanding_ || token != *outstanding_) {
        return Answer::superseded;
    }
    outstanding_.reset();
    return Answer::current;
}

} // namespace tovi::camera
