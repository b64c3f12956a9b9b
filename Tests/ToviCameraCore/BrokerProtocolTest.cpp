/*
 * Tests the broker's wire protocol and its socket transport. Each message kind must be encoded and
 * decoded back unchanged. Hand-built packets that break the header, the length limits or the field
 * counts must raise ProtocolError. Over a connected seqpacket pair, sendPacket and receivePacket
 * must keep each packet's bounds and pass one descriptor with close-on-exec set. They must also
 * report a closed peer, an oversized packet, extra descriptors or an empty non-blocking socket as
 * distinct kinds.
 */
#include "ToviCameraCore/BrokerProtocol.hpp"

#include "ToviCameraCore/BrokerSocket.hpp"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace broker = tovi::camera::broker;
using tovi::process::UniqueFd;

namespace {

// Builds a packet from byte values written as integers, keeping their order.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// A connected pair of Unix seqpacket sockets: that type keeps each send a separate packet, which
// the bounds tests rely on; both ends close with their UniqueFd.
struct SocketPair {
    SocketPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        a.reset(ends[0]);
        b.reset(ends[1]);
    }
    UniqueFd a, b;
};

} // namespace

TEST(BrokerProtocol, EveryMessageSurvivesTheRoundTrip) {
    // One value of each kind, with edge values where a field allows them: UINT64_MAX in PutFrame
    // must keep all 64 bits, and Description's nested stream list must come back equal.
    const broker::Message messages[] = {
        broker::Describe{},
        broker::SubscribeUse{},
        broker::SetPool{3, 8294400},
        broker::StartSink{},
        broker::StopSink{},
        broker::PutFrame{UINT64_MAX, 2, 1920, 1080, 7680, broker::pixelFormatBGRA},
        broker::Description{"Tovi Camera",
                            "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B01",
                            {{"Tovi Camera", 1, "source-id"}, {"Tovi Camera Input", 0, "sink-id"}},
                            4711,
                            "in-use 1280 720"},
        broker::Use{"idle"},
        broker::Started{},
        broker::StartRefused{-1, "not confirmed: reported signing id is none"},
        broker::Stopped{},
        broker::Taken{7},
        broker::Ack{7, 123456789},
        broker::Dropped{8},
        broker::Released{9},
    };
    // The variant index in the failure text tells which kind broke.
    for (const broker::Message& message : messages) {
        EXPECT_EQ(broker::decode(broker::encode(message)), message) << "type index " << message.index();
    }
}

// The header is four magic bytes, a little-endian 16-bit version and a little-endian 16-bit type;
// each case below breaks one rule and must throw.
TEST(BrokerProtocol, MalformedPacketsAreRefused) {
    // describe, version 1: 54 56 43 42 | 01 00 | 01 00
    const auto good = bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 1, 0});
    EXPECT_EQ(broker::decode(good), broker::Message{broker::Describe{}});

    // Builds a use message (type 102) whose 16-bit length, low byte first, matches the 'x' bytes
    // that follow, so only the length limit can fail; for 300 the length bytes are 44 and 1.
    const auto text = [](std::size_t length) {
        // a use message claiming `length` text bytes and carrying them
        auto packet = bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 102, 0, int(length & 0xFF), int(length >> 8)});
        packet.resize(packet.size() + length, std::byte{'x'});
        return packet;
    };
    struct Case {
        const char* what;
        std::vector<std::byte> packet;
    };
    // "text longer than the packet" claims 10 bytes but carries 2, and "trailing byte" shows a
    // packet must end exactly where its fields do.
    const Case cases[] = {
        {"empty", {}},
        {"short header", bytes({0x54, 0x56, 0x43, 0x42, 1, 0})},
        {"wrong magic", bytes({0x54, 0x56, 0x43, 0x43, 1, 0, 1, 0})},
        {"another version", bytes({0x54, 0x56, 0x43, 0x42, 2, 0, 1, 0})},
        {"unknown type", bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 99, 0})},
        {"trailing byte", bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 1, 0, 0})},
        {"put frame cut short", bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 6, 0, 1, 2, 3})},
        {"text longer than the packet", bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 102, 0, 10, 0, 'i', 'd'})},
        {"text over the limit", text(broker::maxTextBytes + 1)},
        {"description of 5 streams",
         bytes({0x54, 0x56, 0x43, 0x42, 1, 0, 101, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0})},
        {"packet over the limit", std::vector<std::byte>(broker::maxMessageBytes + 1)},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(broker::decode(c.packet), broker::ProtocolError) << c.what;
    }
    // The text limit is inclusive: exactly maxTextBytes decodes, one more does not, and encode
    // refuses the same oversized text.
    EXPECT_NO_THROW(broker::decode(text(broker::maxTextBytes)));
    EXPECT_THROW(broker::encode(broker::Use{std::string(broker::maxTextBytes + 1, 'x')}),
                 broker::ProtocolError);
}

TEST(BrokerSocket, PacketsKeepTheirBoundsAndTheirDescriptor) {
    SocketPair pair;
    const auto first = broker::encode(broker::SetPool{1, 64});
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The descriptor rides with the first packet only; sendPacket returns 0 on success.
    ASSERT_EQ(broker::sendPacket(pair.a.get(), first, file.get()), 0);
    ASSERT_EQ(broker::sendPacket(pair.a.get(), broker::encode(broker::Taken{5})), 0);

    // Even with the largest allowed size, one receive must return one packet, not both sends
    // joined.
    auto received = broker::receivePacket(pair.b.get(), broker::maxMessageBytes);
    ASSERT_EQ(received.kind, broker::Received::Kind::packet);
    EXPECT_EQ(received.bytes, first);
    ASSERT_TRUE(received.descriptor);
    // The received copy must be close-on-exec so it does not pass into processes started later.
    EXPECT_EQ(::fcntl(received.descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat ours {
    }, theirs{};
    ::fstat(file.get(), &ours);
    ::fstat(received.descriptor.get(), &theirs);
    // Equal device numbers show the received descriptor refers to the same /dev/null.
    EXPECT_EQ(ours.st_rdev, theirs.st_rdev);

    received = broker::receivePacket(pair.b.get(), broker::maxMessageBytes);
    ASSERT_EQ(received.kind, broker::Received::Kind::packet);
    EXPECT_EQ(broker::decode(received.bytes), broker::Message{broker::Taken{5}});
    // The descriptor must not spill over into the second packet.
    EXPECT_FALSE(received.descriptor);

    // Closing the sending end makes the next receive report end rather than malformed.
    pair.a.reset();
    EXPECT_EQ(broker::receivePacket(pair.b.get(), broker::maxMessageBytes).kind, broker::Received::Kind::end);
}

TEST(BrokerSocket, OversizedPacketsAndExtraDescriptorsAreMalformed) {
    SocketPair pair;
    // sendPacket accepts a packet one byte over the limit; the receiver's limit alone must catch
    // it.
    ASSERT_EQ(broker::sendPacket(pair.a.get(), std::vector<std::byte>(broker::maxMessageBytes + 1)), 0);
    EXPECT_EQ(broker::receivePacket(pair.b.get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::malformed);

    // Two descriptors in one packet: both are closed, the packet dropped.
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    const auto packet = broker::encode(broker::Describe{});
    iovec vector{const_cast<std::byte*>(packet.data()), packet.size()};
    // Room for two ints of SCM_RIGHTS data, aligned for cmsghdr, so both pipe ends travel in one
    // control message.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(message), pipeEnds, sizeof pipeEnds);
    ASSERT_GT(::sendmsg(pair.a.get(), &header, 0), 0);
    // Dropping our write end leaves only the received copy holding the pipe open.
    writeEnd.reset();
    EXPECT_EQ(broker::receivePacket(pair.b.get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::malformed);
    // Had the received copy of the write end stayed open, this read would block instead of ending.
    char byte;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);

    // With nothing queued, a non-blocking receive must say wouldBlock instead of waiting.
    ASSERT_EQ(::fcntl(pair.b.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(broker::receivePacket(pair.b.get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::wouldBlock);
}
