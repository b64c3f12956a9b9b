/*
 * Connects to the session bus, serves its pending messages each time the owner's watcher reports
 * the bus descriptor readable, and requests a well-known name, turning the bus's refusals into
 * Taken or std::runtime_error.
 */
#include "Platform/Camera/SessionBusName.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace tovi::camera {

SessionBusName::SessionBusName(ReadableWatcher& watch) {
    try {
        connection_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& error) {
        throw std::runtime_error(std::string("can't reach the session bus: ") + error.what());
    }
    // The callback drains every pending request, as ReadableWatcher requires.
    watching_ = watch.watch(connection_->getEventLoopPollData().fd, [this] { serve(); });
}

SessionBusName::~SessionBusName() {
    // The watch is dropped before the connection goes.
    watching_.reset();
}

void SessionBusName::serve() {
    // Answers what the bus asks of every connection (Ping, Introspect); nothing else is registered.
    while (connection_->processPendingRequest()) {
    }
}

void SessionBusName::own(const std::string& name) {
    try {
        connection_->requestName(name);
    } catch (const sdbus::Error& error) {
        // A taken name is recognised by its D-Bus error name or else by the message text.
        if (error.getName() == "org.freedesktop.DBus.Error.FileExists" ||
            std::string(error.what()).find("File exists") != std::string::npos) {
            throw Taken(name + " is owned by another process");
        }
        throw std::runtime_error("can't own " + name + ": " + error.what());
    }
    // Handles at once whatever the request left pending, without waiting for the watcher.
    serve();
}

} // namespace tovi::camera
