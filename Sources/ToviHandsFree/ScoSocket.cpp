/*
 * Opens the kernel's Bluetooth call audio (SCO) sockets and converts addresses between colon text
 * and the kernel's six-byte order. Each socket is non-blocking and close-on-exec, and every
 * failure comes back as a negative errno. While a socket is being set up, a UniqueFd holds it, so
 * any early return closes it. release hands the descriptor to the caller only once every step has
 * succeeded.
 */
#include "ToviHandsFree/ScoSocket.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace tovi::handsfree {

namespace {

// From the kernel's Bluetooth headers (not packaged here without libbluetooth).
constexpr int scoProtocol = 2; // BTPROTO_SCO

// Laid out like the kernel's SCO address, so a pointer to it can be passed where a sockaddr is
// expected; the size check below guards that layout.
struct ScoAddress {
    sa_family_t family;
    unsigned char address[6];
};
static_assert(sizeof(ScoAddress) == 8, "struct sockaddr_sco has no padding");

// Must run right after the failing call, before anything else can overwrite errno.
int failure() {
    return -errno;
}

int scoSocket() {
    // Non-blocking from the start, so connect returns at once with EINPROGRESS instead of waiting
    // for the phone.
    const int descriptor = ::socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, scoProtocol);
    return descriptor < 0 ? failure() : descriptor;
}

} // namespace

std::string addressText(const unsigned char (&bytes)[6]) {
    char text[18];
    // The kernel stores the least significant byte first, so bytes[5] is printed first; 17
    // characters plus the terminator fill the 18-byte buffer.
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[5], bytes[4], bytes[3], bytes[2],
                  bytes[1], bytes[0]);
    return text;
}

std::optional<std::string> addressBytes(const std::string& text) {
    unsigned values[6];
    char end = 0;
    // The trailing %c catches anything after the sixth pair: sscanf then returns 7 instead of 6,
    // and the text is refused.
    if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &values[0], &values[1],
                                         &values[2], &values[3], &values[4], &values[5], &end) != 6) {
        return std::nullopt;
    }
    std::string bytes(6, '\0');
    for (int at = 0; at < 6; ++at) {
        // Reverses into kernel order: the first pair of the text, values[0], lands in bytes[5].
        bytes[static_cast<std::size_t>(5 - at)] = static_cast<char>(values[at]);
    }
    return bytes;
}

int connectSco(const std::string& address) {
    const auto bytes = addressBytes(address);
    if (!bytes) {
        return -EINVAL;
    }
    const int made = scoSocket();
    if (made < 0) {
        return made;
    }
    process::UniqueFd descriptor(made);
    ScoAddress peer{AF_BLUETOOTH, {}};
    std::memcpy(peer.address, bytes->data(), 6);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is learnt later,
    // when the descriptor becomes writable.
    if (::connect(descriptor.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0 &&
        errno != EINPROGRESS) {
        return failure();
    }
    return descriptor.release();
}

int listenSco() {
    const int made = scoSocket();
    if (made < 0) {
        return made;
    }
    process::UniqueFd descriptor(made);
    const ScoAddress any{AF_BLUETOOTH, {}};
    if (::bind(descriptor.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0 ||
        ::listen(descriptor.get(), 1) < 0) {
        return failure();
    }
    return descriptor.release();
}

int acceptSco(int listener, std::string& peer) {
    ScoAddress address{};
    socklen_t length = sizeof address;
    // accept4 makes the accepted socket non-blocking and close-on-exec in the same call, like the
    // sockets scoSocket makes.
    const int descriptor =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
        return failure();
    }
    // peer is written only on success; on failure it keeps whatever it held before.
    peer = addressText(address.address);
    return descriptor;
}

} // namespace tovi::handsfree
