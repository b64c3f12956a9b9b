/*
 * Plays the helper's side of the broker socket: the constructor connects through the runtime
 * directory, send encodes a message and passes it with an optional descriptor, and next waits for
 * one packet and decodes it.
 */
#include "FeederStandIn.hpp"

#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"

#include <poll.h>
#include <stdexcept>

namespace tovi::camera::testing {

FeederStandIn::FeederStandIn(const std::filesystem::path& runtimeDirectory)
    : socket_(broker::connectToBroker(runtimeDirectory)) {}

void FeederStandIn::send(const broker::Message& message, int descriptor) {
    // A non-zero result throws, so a test stops at the first unsent message.
    if (broker::sendPacket(socket_.get(), broker::encode(message), descriptor) != 0) {
        throw std::runtime_error("the extension took no message");
    }
}

std::optional<broker::Message> FeederStandIn::next(std::chrono::seconds limit) {
    pollfd fd{socket_.get(), POLLIN, 0};
    // The limit is converted to milliseconds for poll; a timeout or error answers nothing.
    if (::poll(&fd, 1, int(std::chrono::milliseconds(limit).count())) <= 0) {
        return std::nullopt;
    }
    auto received = broker::receivePacket(socket_.get(), broker::maxMessageBytes);
    // Any kind but a packet, such as a closed connection, answers nothing.
    if (received.kind != broker::Received::Kind::packet) {
        return std::nullopt;
    }
    return broker::decode(received.bytes);
}

} // namespace tovi::camera::testing
