/*
 * Moves one SOCK_SEQPACKET packet at a time between the camera programs, with at most one
 * descriptor attached through SCM_RIGHTS. sendPacket adds a control message only for a descriptor
 * of 0 or more. receivePacket takes ownership of every descriptor that arrived before it judges
 * the packet, then sorts the read into one of Received's kinds. Both retry a call interrupted by a
 * signal.
 */
#include "ToviCameraCore/BrokerSocket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::camera::broker {

int sendPacket(int socket, std::span<const std::byte> bytes, int descriptor) {
    iovec vector{const_cast<std::byte*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    // Zeroed and aligned for cmsghdr; without a descriptor msg_control stays null and no control
    // message goes out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(message), &descriptor, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer answer EPIPE instead of raising SIGPIPE.
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

Received receivePacket(int socket, std::size_t limit) {
    Received received;
    // One byte past the limit, so a packet of limit + 1 bytes still arrives whole and fails the
    // length check below.
    received.bytes.resize(limit + 1);
    iovec vector{received.bytes.data(), received.bytes.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    // Room for a few descriptors, so that a peer that sends too many cannot leave any of them unclosed.
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t length;
    do {
        length = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        received.error = errno;
        received.kind =
            (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::Kind::wouldBlock : Received::Kind::failed;
        received.bytes.clear();
        return received;
    }
    // Each descriptor is owned at once, so any that come with a rejected packet close when this
    // vector goes away.
    std::vector<process::UniqueFd> descriptors;
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor;
            std::memcpy(&descriptor, CMSG_DATA(message) + i * sizeof(int), sizeof(int));
            descriptors.emplace_back(descriptor);
        }
    }
    // An empty read without a descriptor is the peer's close; an empty packet with one goes on to
    // the checks.
    if (length == 0 && descriptors.empty()) {
        received.kind = Received::Kind::end;
        received.bytes.clear();
        return received;
    }
    // MSG_CTRUNC means descriptors did not fit the control buffer, so such a packet is malformed
    // too.
    const bool cut = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (cut || static_cast<std::size_t>(length) > limit || descriptors.size() > 1) {
        received.kind = Received::Kind::malformed;
        received.bytes.clear();
        return received;
    }
    received.bytes.resize(static_cast<std::size_t>(length));
    if (!descriptors.empty()) {
        received.descriptor = std::move(descriptors.front());
    }
    received.kind = Received::Kind::packet;
    return received;
}

} // namespace tovi::camera::broker
