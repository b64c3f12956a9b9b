/*
 * Opens the bus and builds the mirror on the first call only: after a failed open tried_ stays
 * set, so mirror() keeps answering null, and the destructor drops the mirror before the bus it was
 * built on.
 */
#include "Platform/Bluetooth/BluezSession.hpp"

#include <sdbus-c++/Error.h>

namespace tovi::bluetooth {

BluezSession::BluezSession(dispatch::MainQueue& queue, Open open) : queue_(queue), open_(std::move(open)) {}

BluezSession::~BluezSession() {
    mirror_.reset();
    bus_.reset();
}

BluezMirror* BluezSession::mirror() {
    if (!tried_) {
        tried_ = true;
        try {
            bus_ = open_(queue_);
            mirror_ = std::make_unique<BluezMirror>(*bus_);
        } catch (const sdbus::Error&) {
            mirror_.reset();
            bus_.reset();
        }
    }
    return mirror_.get();
}

} // namespace tovi::bluetooth
