#include "ToviHandsFree/RfcommHandsFreeDevice.hpp"

#include "HandsFree/GatewayEnd.hpp"

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::handsfree {
namespace {

using ::testing::ElementsAre;
using testing::GatewayEnd;

const std::string ok = "\r\nOK\r\n";

// The device on a real main queue that the test serves on its own thread without ever waiting (runReady), so
// only what has already happened to a socket can run and no timer comes due. The gateway is the other end of
// a socketpair for the link; the call audio the device opens is a packet socketpair whose far end is the
// phone's.
class DeviceOnSocketpairs {
public:
    DeviceOnSocketpairs() {
        int link[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
        ours_ = link[0];
        // Small, so that a phone that stops reading fills it soon.
        const int buffer = 4096;
        EXPECT_EQ(::setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
        gateway = std::make_unique<GatewayEnd>(link[1]);
        HandsFreeDevice::Events recorded{
            [this](std::optional<int> status) { events.push_back("connected " + std::to_string(*status)); },
            [this](std::optional<int> status) {
                events.push_back("disconnected " + std::to_string(*status));
            },
            [this](std::optional<int> status) {
                events.push_back("audio opened " + std::to_string(*status));
            },
            [this] { events.push_back("audio closed"); },
            [](std::optional<int>) {},
            [](std::optional<int>) {},
            [](std::optional<int>) {},
        };
        CallAudioSockets audio;
        audio.connect = [this](const std::string& address) {
            EXPECT_EQ(address, "AA:BB:CC:DD:EE:01");
            int ends[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
            phoneAudio = ends[1];
            return ends[0];
        };
        audio.listen = [] { return -1; }; // the phone never opens audio towards us here
        device = std::make_unique<RfcommHandsFreeDevice>(
            queue, "AA:BB:CC:DD:EE:01", std::move(recorded), [](auto) {}, std::move(audio));
    }
    ~DeviceOnSocketpairs() {
        device.reset();
        if (phoneAudio >= 0) {
            ::close(phoneAudio);
        }
    }

    void runReady() {
        while (queue.loop()->poll() > 0) {
        }
    }

    // Connects through the service level dialogue of a gateway that negotiates no codecs, so the device opens
    // the call audio itself.
    void connect() {
        device->connect();
        ASSERT_TRUE(device->attach(ours_));
        const std::pair<std::string, std::string> script[] = {
            {"AT+BRSF=131", "\r\n+BRSF: 0\r\n" + ok},
            {"AT+CIND=?", GatewayEnd::indicatorNames},
            {"AT+CIND?", GatewayEnd::indicatorValues},
            {"AT+CMER=3,0,0,1", ok},
        };
        runReady();
        for (const auto& [command, answer] : script) {
            EXPECT_EQ(gateway->command(), command);
            gateway->write(answer);
            runReady();
        }
        ASSERT_THAT(events, ElementsAre("connected 0"));
        events.clear();
    }

    dispatch::MainQueue queue;
    std::unique_ptr<GatewayEnd> gateway;
    std::unique_ptr<RfcommHandsFreeDevice> device;
    std::vector<std::string> events;
    int phoneAudio = -1;

private:
    int ours_ = -1;
};

} // namespace

// The phone ending the call audio is reported as soon as the loop runs, with no timer due; audio that flows
// (read by the bridge, not by the device) is no end.
TEST(RfcommHandsFreeDevice, ThePhoneEndingTheCallAudioIsReportedWhenItHappens) {
    DeviceOnSocketpairs phone;
    phone.connect();
    phone.device->transferAudioToComputer();
    phone.runReady();
    ASSERT_THAT(phone.events, ElementsAre("audio opened 0"));
    ASSERT_TRUE(phone.device->hasAudio());
    const int audio = phone.device->audioDescriptor();

    const char packet[48] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::send(phone.phoneAudio, packet, sizeof packet, 0), static_cast<ssize_t>(sizeof packet));
    }
    phone.runReady();
    EXPECT_THAT(phone.events, ElementsAre("audio opened 0"));
    char buffer[64];
    EXPECT_EQ(::recv(audio, buffer, sizeof buffer, MSG_DONTWAIT), static_cast<ssize_t>(sizeof packet));

    ::close(std::exchange(phone.phoneAudio, -1));
    phone.runReady();
    EXPECT_THAT(phone.events, ElementsAre("audio opened 0", "audio closed"));
    EXPECT_FALSE(phone.device->hasAudio());
    EXPECT_TRUE(phone.device->isConnected()); // the link stays
}

// Moving the audio to the phone ourselves reports the same end once, and the watch goes with the socket.
TEST(RfcommHandsFreeDevice, AudioMovedToThePhoneEndsOnceAndIsNotReportedAgain) {
    DeviceOnSocketpairs phone;
    phone.connect();
    phone.device->transferAudioToComputer();
    phone.runReady();
    phone.device->transferAudioToPhone();
    ::close(std::exchange(phone.phoneAudio, -1));
    phone.runReady();
    EXPECT_THAT(phone.events, ElementsAre("audio opened 0", "audio closed"));
    EXPECT_FALSE(phone.device->hasAudio());
}

} // namespace tovi::handsfree

namespace tovi::handsfree {

// A phone that keeps the dialogue going (codec offers, each answered OK) but never reads what we send ends
// its link once the link has no room for our next command, instead of holding up the loop.
TEST(RfcommHandsFreeDevice, APhoneThatStopsReadingLosesItsLinkAndHoldsUpNothing) {
    DeviceOnSocketpairs phone;
    phone.connect();
    std::string offers;
    for (int i = 0; i < 100; ++i) {
        offers += "\r\n+BCS: 2\r\n\r\nOK\r\n";
    }
    for (int round = 0; round < 1000 && phone.events.empty(); ++round) {
        phone.gateway->write(offers);
        phone.runReady();
    }
    EXPECT_THAT(phone.events, ElementsAre("disconnected 0"));
    EXPECT_FALSE(phone.device->isConnected());
}

} // namespace tovi::handsfree
