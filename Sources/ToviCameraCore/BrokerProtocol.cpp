/*
 * Turns broker messages into packets and back. Each packet is the magic (u32), the version (u16)
 * and the type (u16), then that message's fields; integers are little-endian and each text is a
 * u16 byte count followed by its bytes. encode() and decode() drive Writer and Reader through
 * typeOf(), the write() overloads and read(), which must list each message's fields in the same
 * order.
 */
#include "ToviCameraCore/BrokerProtocol.hpp"

#include <cstring>
#include <type_traits>

namespace tovi::camera::broker {

namespace {

// Caps a Description's stream list on both sides, so a decoded count cannot make read() loop far.
constexpr std::size_t maxStreams = 4;

// Appends to a growing byte vector that encode() takes once all fields are written.
class Writer {
public:
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void text(const std::string& value) {
        // Refused before the length is narrowed to a u16 on the next line.
        if (value.size() > maxTextBytes) {
            throw ProtocolError("a text of " + std::to_string(value.size()) +
                                " bytes is too long for a message");
        }
        u16(static_cast<std::uint16_t>(value.size()));
        for (const char c : value) {
            bytes.push_back(static_cast<std::byte>(c));
        }
    }

    std::vector<std::byte> bytes;

private:
    // Writes the low `count` bytes, least significant first: the u32 0x01020304 gives 04 03 02 01.
    void little(std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
        }
    }
};

// Reads fields in order through a cursor; every read first checks that enough bytes remain and
// throws ProtocolError otherwise, so a truncated packet never reads past its end.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    std::uint64_t u64() { return little(8); }
    std::string text() {
        const std::size_t length = u16();
        // A length above the limit is refused even when the packet holds that many bytes.
        if (length > maxTextBytes) {
            throw ProtocolError("a text of " + std::to_string(length) + " bytes is too long");
        }
        need(length);
        std::string value(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return value;
    }
    // Called after the last field so that trailing bytes make the whole packet invalid.
    void end() const {
        if (at_ != bytes_.size()) {
            throw ProtocolError("a message with " + std::to_string(bytes_.size() - at_) + " bytes too many");
        }
    }

private:
    void need(std::size_t count) const {
        // Compared as the bytes remaining rather than at_ + count, which cannot overflow since at_
        // never passes size().
        if (bytes_.size() - at_ < count) {
            throw ProtocolError("a message that ends early");
        }
    }
    std::uint64_t little(int count) {
        need(static_cast<std::size_t>(count));
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= std::uint64_t(std::to_integer<std::uint8_t>(bytes_[at_ + i])) << (8 * i);
        }
        at_ += static_cast<std::size_t>(count);
        return value;
    }

    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

// Maps each message struct to its wire type at compile time; a type left out of the chain fails
// the static_assert unless it is Released.
template <class T>
constexpr Type typeOf() {
    if constexpr (std::is_same_v<T, Describe>) {
        return Type::describe;
    } else if constexpr (std::is_same_v<T, SubscribeUse>) {
        return Type::subscribeUse;
    } else if constexpr (std::is_same_v<T, SetPool>) {
        return Type::setPool;
    } else if constexpr (std::is_same_v<T, StartSink>) {
        return Type::startSink;
    } else if constexpr (std::is_same_v<T, StopSink>) {
        return Type::stopSink;
    } else if constexpr (std::is_same_v<T, PutFrame>) {
        return Type::putFrame;
    } else if constexpr (std::is_same_v<T, Description>) {
        return Type::description;
    } else if constexpr (std::is_same_v<T, Use>) {
        return Type::use;
    } else if constexpr (std::is_same_v<T, Started>) {
        return Type::started;
    } else if constexpr (std::is_same_v<T, StartRefused>) {
        return Type::startRefused;
    } else if constexpr (std::is_same_v<T, Stopped>) {
        return Type::stopped;
    } else if constexpr (std::is_same_v<T, Taken>) {
        return Type::taken;
    } else if constexpr (std::is_same_v<T, Ack>) {
        return Type::ack;
    } else if constexpr (std::is_same_v<T, Dropped>) {
        return Type::dropped;
    } else {
        static_assert(std::is_same_v<T, Released>);
        return Type::released;
    }
}

// Messages with no fields write nothing past the header.
void write(Writer&, const Describe&) {}
void write(Writer&, const SubscribeUse&) {}
void write(Writer&, const StartSink&) {}
void write(Writer&, const StopSink&) {}
void write(Writer&, const Started&) {}
void write(Writer&, const Stopped&) {}
void write(Writer& w, const SetPool& m) {
    w.u32(m.slotCount);
    w.u32(m.slotBytes);
}
void write(Writer& w, const PutFrame& m) {
    w.u64(m.sequence);
    w.u32(m.slot);
    w.u32(m.width);
    w.u32(m.height);
    w.u32(m.bytesPerRow);
    w.u32(m.pixelFormat);
}
void write(Writer& w, const Description& m) {
    // Checked before writing so that the u16 count stays within what read() accepts.
    if (m.streams.size() > maxStreams) {
        throw ProtocolError("a description of more than 4 streams");
    }
    w.text(m.name);
    w.text(m.deviceID);
    w.u16(static_cast<std::uint16_t>(m.streams.size()));
    for (const StreamDescription& stream : m.streams) {
        w.text(stream.name);
        w.u32(stream.direction);
        w.text(stream.id);
    }
    w.u64(m.sourceSerial);
    w.text(m.use);
}
void write(Writer& w, const Use& m) {
    w.text(m.text);
}
void write(Writer& w, const StartRefused& m) {
    w.u32(static_cast<std::uint32_t>(m.status));
    w.text(m.summary);
}
void write(Writer& w, const Taken& m) {
    w.u64(m.sequence);
}
void write(Writer& w, const Ack& m) {
    w.u64(m.sequence);
    w.u64(m.hostTimeNanos);
}
void write(Writer& w, const Dropped& m) {
    w.u64(m.sequence);
}
void write(Writer& w, const Released& m) {
    w.u64(m.sequence);
}

// Fields are read in the order the matching write() writes them; a change to one needs the same
// change to the other.
Message read(Type type, Reader& r) {
    switch (type) {
    case Type::describe:
        return Describe{};
    case Type::subscribeUse:
        return SubscribeUse{};
    case Type::setPool: {
        SetPool m{};
        m.slotCount = r.u32();
        m.slotBytes = r.u32();
        return m;
    }
    case Type::startSink:
        return StartSink{};
    case Type::stopSink:
        return StopSink{};
    case Type::putFrame: {
        PutFrame m{};
        m.sequence = r.u64();
        m.slot = r.u32();
        m.width = r.u32();
        m.height = r.u32();
        m.bytesPerRow = r.u32();
        m.pixelFormat = r.u32();
        return m;
    }
    case Type::description: {
        Description m{};
        m.name = r.text();
        m.deviceID = r.text();
        const std::size_t count = r.u16();
        if (count > maxStreams) {
            throw ProtocolError("a description of " + std::to_string(count) + " streams");
        }
        for (std::size_t i = 0; i < count; ++i) {
            StreamDescription stream;
            stream.name = r.text();
            stream.direction = r.u32();
            stream.id = r.text();
            m.streams.push_back(std::move(stream));
        }
        m.sourceSerial = r.u64();
        m.use = r.text();
        return m;
    }
    case Type::use:
        return Use{r.text()};
    case Type::started:
        return Started{};
    case Type::startRefused: {
        StartRefused m{};
        // The signed status is carried as its u32 bit pattern: -1 travels as 0xFFFFFFFF and comes
        // back as -1.
        m.status = static_cast<std::int32_t>(r.u32());
        m.summary = r.text();
        return m;
    }
    case Type::stopped:
        return Stopped{};
    case Type::taken:
        return Taken{r.u64()};
    case Type::ack: {
        Ack m{};
        m.sequence = r.u64();
        m.hostTimeNanos = r.u64();
        return m;
    }
    case Type::dropped:
        return Dropped{r.u64()};
    case Type::released:
        return Released{r.u64()};
    }
    // Reached for a type value outside the switch's cases, since decode casts any u16 to Type.
    throw ProtocolError("a message of unknown type " + std::to_string(static_cast<unsigned>(type)));
}

} // namespace

std::vector<std::byte> encode(const Message& message) {
    Writer w;
    w.u32(magic);
    w.u16(version);
    std::visit(
        [&w](const auto& m) {
            // The type goes between the version and the fields, where decode reads it.
            w.u16(static_cast<std::uint16_t>(typeOf<std::decay_t<decltype(m)>>()));
            write(w, m);
        },
        message);
    // Checked once the whole message is built, so the limit covers header and fields together.
    if (w.bytes.size() > maxMessageBytes) {
        throw ProtocolError("a message of " + std::to_string(w.bytes.size()) + " bytes is too long");
    }
    return std::move(w.bytes);
}

Message decode(std::span<const std::byte> packet) {
    if (packet.size() > maxMessageBytes) {
        throw ProtocolError("a message of " + std::to_string(packet.size()) + " bytes is too long");
    }
    Reader r(packet);
    // Magic, then version, are checked before the type so that a foreign or differently versioned
    // packet is refused without being interpreted.
    if (r.u32() != magic) {
        throw ProtocolError("a message without the broker's magic");
    }
    const std::uint16_t messageVersion = r.u16();
    if (messageVersion != version) {
        throw ProtocolError("a message of version " + std::to_string(messageVersion) + ", not " +
                            std::to_string(version));
    }
    Message message = read(static_cast<Type>(r.u16()), r);
    r.end();
    return message;
}

// True only for SetPool; the encoded bytes of a SetPool hold just its slot count and slot size,
// never a descriptor.
bool carriesDescriptor(const Message& message) {
    return std::holds_alternative<SetPool>(message);
}

} // namespace tovi::camera::broker
