#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The messages between the camera helper (the feeder, the client) and `Tovi Camera Extension` (the broker)
// over the broker's SOCK_SEQPACKET socket at $XDG_RUNTIME_DIR/tovi-camera/camera.sock. One message is one
// packet: an 8-byte header (magic "TVCB", version, type; little-endian) and the type's fields. A pool message
// carries one descriptor (SCM_RIGHTS); no other message carries any.
//
// The conversation: the client may describe the device and subscribe to the use text at any time. To feed,
// it hands over a frame pool (a sealed memfd of `slotCount` slots of `slotBytes` each), starts the sink and
// puts frames. The sink's queue holds one frame: a put while a frame waits is answered `Dropped` (its slot is
// free again at once). When the extension takes the waiting frame it answers `Taken` (the queue has room
// again); `Ack` acknowledges a frame the camera used; `Released` says the extension is done with a frame's
// slot, which may be written again only then. Every put is answered `Dropped` or, in time, `Released`, also
// when the feed is stopped. A start the extension does not admit is answered `StartRefused` and the client
// never gets a frame taken. Anything malformed ends the connection.
namespace tovi::camera::broker {

inline constexpr std::uint32_t magic = 0x42435654; // "TVCB" in memory
inline constexpr std::uint16_t version = 1;
inline constexpr std::size_t headerBytes = 8;
// No message is larger; a longer packet is malformed.
inline constexpr std::size_t maxMessageBytes = 4096;
// Texts in messages (names, the use text, a refusal's summary) are at most this long.
inline constexpr std::size_t maxTextBytes = 1024;
// Frame bounds the extension enforces.
inline constexpr std::uint32_t maxFrameSide = 16384;
inline constexpr std::uint32_t maxPoolSlots = 8;
inline constexpr std::uint64_t maxPoolBytes = 512ull << 20;
// kCVPixelFormatType_32BGRA's code: blue, green, red, alpha bytes in memory. The only pixel format fed.
inline constexpr std::uint32_t pixelFormatBGRA = 0x42475241;

// The socket's place below the runtime directory.
inline constexpr const char* socketFolder = "tovi-camera";
inline constexpr const char* socketName = "camera.sock";

enum class Type : std::uint16_t {
    // client → extension
    describe = 1,
    subscribeUse = 2,
    setPool = 3,
    startSink = 4,
    stopSink = 5,
    putFrame = 6,
    // extension → client
    description = 101,
    use = 102,
    started = 103,
    startRefused = 104,
    stopped = 105,
    taken = 106,
    ack = 107,
    dropped = 108,
    released = 109,
};

struct Describe {
    bool operator==(const Describe&) const = default;
};
struct SubscribeUse {
    bool operator==(const SubscribeUse&) const = default;
};
// Comes with the pool's memfd.
struct SetPool {
    std::uint32_t slotCount;
    std::uint32_t slotBytes;
    bool operator==(const SetPool&) const = default;
};
struct StartSink {
    bool operator==(const StartSink&) const = default;
};
struct StopSink {
    bool operator==(const StopSink&) const = default;
};
// A frame in slot `slot` of the pool, its first row at the slot's start.
struct PutFrame {
    std::uint64_t sequence;
    std::uint32_t slot;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bytesPerRow;
    std::uint32_t pixelFormat;
    bool operator==(const PutFrame&) const = default;
};

struct StreamDescription {
    std::string name;
    // 0: a client writes into it (the sink), 1: a client reads from it (the source).
    std::uint32_t direction;
    std::string id;
    bool operator==(const StreamDescription&) const = default;
};
struct Description {
    std::string name;
    std::string deviceID;
    std::vector<StreamDescription> streams; // at most 4
    // The PipeWire `object.serial` of the source node apps open.
    std::uint64_t sourceSerial;
    std::string use;
    bool operator==(const Description&) const = default;
};
struct Use {
    std::string text;
    bool operator==(const Use&) const = default;
};
struct Started {
    bool operator==(const Started&) const = default;
};
struct StartRefused {
    std::int32_t status; // an errno value, EPERM for a client the extension did not confirm
    std::string summary;
    bool operator==(const StartRefused&) const = default;
};
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
struct Taken {
    std::uint64_t sequence;
    bool operator==(const Taken&) const = default;
};
struct Ack {
    std::uint64_t sequence;
    std::uint64_t hostTimeNanos; // CLOCK_MONOTONIC when the extension was done with the frame
    bool operator==(const Ack&) const = default;
};
struct Dropped {
    std::uint64_t sequence;
    bool operator==(const Dropped&) const = default;
};

struct Released {
    std::uint64_t sequence;
    bool operator==(const Released&) const = default;
};

using Message = std::variant<Describe, SubscribeUse, SetPool, StartSink, StopSink, PutFrame, Description, Use,
                             Started, StartRefused, Stopped, Taken, Ack, Dropped, Released>;

// A packet that is not a message of this version.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<std::byte> encode(const Message& message);
// Throws ProtocolError for a short, long, unknown or inconsistent packet, or one of another version.
Message decode(std::span<const std::byte> packet);

// Whether the message may carry a descriptor.
bool carriesDescriptor(const Message& message);

} // namespace tovi::camera::broker
