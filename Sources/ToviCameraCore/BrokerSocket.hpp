#pragma once

#include "Platform/Process/UniqueFd.hpp"

#include <cstddef>
#include <span>
#include <vector>

// Packets over a SOCK_SEQPACKET socket with at most one descriptor each (SCM_RIGHTS). Both camera programs
// use these; neither blocks on its own: the caller's socket decides (the extension's are non-blocking).
namespace tovi::camera::broker {

// Sends one packet (MSG_NOSIGNAL), with `descriptor` when it is 0 or more. Answers 0 or the errno.
int sendPacket(int socket, std::span<const std::byte> bytes, int descriptor = -1);

struct Received {
    enum class Kind {
        packet,     // `bytes` (and perhaps `descriptor`) hold one whole packet
        end,        // the peer closed the connection
        wouldBlock, // nothing to read on a non-blocking socket
        malformed,  // a packet longer than the limit, with more than one descriptor, or cut short; dropped
        failed,     // the read failed: `error` holds the errno
    };
    Kind kind = Kind::failed;
    std::vector<std::byte> bytes;
    process::UniqueFd descriptor;
    int error = 0;
};

// Receives one packet of at most `limit` bytes. Descriptors arrive close-on-exec; any that come with a
// malformed packet are closed.
Received receivePacket(int socket, std::size_t limit);

} // namespace tovi::camera::broker
