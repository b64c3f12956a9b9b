/*
 * Tests finding a phone among paired devices by name, and the hands-free flow built on the fakes
 * in HandsFreeFakes.hpp. GatewayLookupTest runs gateway() over a table of paired lists and wanted
 * names. HandsFreeTest drives Commands through the Harness, plays device events by calling the
 * callbacks kept in DeviceRecord, and moves virtual time with the ManualExecutor to reach the
 * connect time limit, the delayed audio move after answering and the call audio lookups. Each
 * check reads the lines, notes and device or bridge call logs the fakes gathered.
 */
#include "HandsFreeFakes.hpp"
#include "ToviHandsFree/Gateway.hpp"

#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovi::handsfree {
namespace {

using fakes::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::uint32_t phoneClass = 0x5a020c;   // major class phone, smartphone
constexpr std::uint32_t headsetClass = 0x240404; // audio/video, wearable headset

const std::string phoneAddress = "00:1A:7D:DA:71:13";

// A paired, not connected device with phone class, the gateway flag set and no battery, so by
// default it is one gateway() should find.
BluetoothDevice phone(std::string name = "Pixel 7", std::string address = phoneAddress) {
    return {std::move(address), std::move(name), phoneClass, false, true, std::nullopt};
}

// Wraps devices in a list whose status is on, the only status under which lookups find anything.
PairedList on(std::vector<BluetoothDevice> devices) {
    return {PairedList::Status::on, std::move(devices)};
}

struct Lookup {
    std::string name;
    PairedList paired;
    std::string wanted;
    // nullopt when no device should be found.
    std::optional<std::string> found; // the address
};

class GatewayLookupTest : public ::testing::TestWithParam<Lookup> {};

TEST_P(GatewayLookupTest, FindsTheFirstGatewayOfThatName) {
    // Compared by address only, so a case states which of several matches it wants.
    const auto found = gateway(GetParam().paired, GetParam().wanted);
    EXPECT_EQ(found ? std::optional(found->address) : std::nullopt, GetParam().found);
}

// Each case is named by its first field through the last argument. For example, FirstOfTwo has
// "Twin" and "twin", and "TWIN" finds the first address; BluetoothNotAllowed finds nothing
// although the phone is in the list.
INSTANTIATE_TEST_SUITE_P(
    Names, GatewayLookupTest,
    ::testing::Values(
        Lookup{"Exact", on({phone()}), "Pixel 7", phoneAddress},
        Lookup{"CaseAndBlanks", on({phone("Ana’s PIXEL")}), " \tana's pixel\u00a0 ", phoneAddress},
        Lookup{"TypographicApostropheWanted", on({phone("Ana's Pixel")}), "Ana’s Pixel", phoneAddress},
        // Accents in any case and either way of writing them; bytes that are no text only as they are.
        Lookup{"AccentedCaseAndForm", on({phone("ÉLODIE’S GALAXY")}), "e\u0301lodie's galaxy", phoneAddress},
        Lookup{"NoTextOnlyItself", on({phone("Pixel \xff")}), "pixel \xff", std::nullopt},
        Lookup{"AnotherName", on({phone()}), "Pixel 8", std::nullopt},
        Lookup{"NeitherGatewayNorPhoneIsPassedOver",
               on({{"11:11:11:11:11:11", "Pixel 7", headsetClass, false, false, {}}, phone()}), "pixel 7",
               phoneAddress},
        Lookup{"GatewayServiceWithoutPhoneClass", on({{phoneAddress, "Car", std::nullopt, false, true, {}}}),
               "car", phoneAddress},
        Lookup{"PhoneClassWithoutGatewayService", on({{phoneAddress, "Old", phoneClass, false, false, {}}}),
               "old", phoneAddress},
        Lookup{"NamelessDeviceIsTheEmptyName",
               on({{phoneAddress, std::nullopt, phoneClass, false, true, {}}}), "", phoneAddress},
        Lookup{"FirstOfTwo", on({phone("Twin", "AA:AA:AA:AA:AA:AA"), phone("twin", "BB:BB:BB:BB:BB:BB")}),
               "TWIN", "AA:AA:AA:AA:AA:AA"},
        Lookup{"BluetoothNotAllowed", {PairedList::Status::notAllowed, {phone()}}, "Pixel 7", std::nullopt}),
    [](const auto& param) { return param.param.name; });

class HandsFreeTest : public ::testing::Test {
protected:
    // Every test here starts with the default Pixel 7 paired and Bluetooth on.
    HandsFreeTest() { h.devices.list = on({phone()}); }

    // "connect" up to the device reporting itself connected.
    fakes::DeviceRecord& connect() {
        h.run({"connect Pixel 7"});
        EXPECT_FALSE(h.role.devices.empty());
        auto& device = *h.role.devices.back();
        device.connected = true;
        // Firing the callback directly delivers the event at once, with no queue in between.
        device.events.connected(0);
        EXPECT_THAT(h.takeLines(), ElementsAre("connected"));
        return device;
    }

    Harness h;
};

TEST_F(HandsFreeTest, CheckLineSaysWhetherTheRoleIsHeldBluetoothRefusedAndThePhonePaired) {
    struct Case {
        bool held;
        PairedList paired;
        std::string line;
        std::string expected;
    };
    // One harness serves every case, so each sets held and the list itself. With held false the
    // line says paired=no even with Pixel 7 listed, and a notAllowed status alone turns
    // bluetooth=denied.
    for (const auto& [held, paired, line, expected] : std::vector<Case>{
             {true, on({phone()}), "check Pixel 7",
              "supported=yes bluetooth=allowed microphone=allowed paired=yes"},
             {true, on({phone()}), "check  Pixel 7",
              "supported=yes bluetooth=allowed microphone=allowed paired=yes"},
             {true, on({phone()}), "check pixel 7 ",
              "supported=yes bluetooth=allowed microphone=allowed paired=yes"},
             {true, on({phone()}), "check Pixel 8",
              "supported=yes bluetooth=allowed microphone=allowed paired=no"},
             {false, on({phone()}), "check Pixel 7",
              "supported=no bluetooth=allowed microphone=allowed paired=no"},
             // The phone stays paired while the adapter is off.
             {true,
              {PairedList::Status::off, {phone()}},
              "check Pixel 7",
              "supported=yes bluetooth=allowed microphone=allowed paired=yes"},
             {true,
              {PairedList::Status::off, {}},
              "check Pixel 7",
              "supported=yes bluetooth=allowed microphone=allowed paired=no"},
             {true,
              {PairedList::Status::notAllowed, {}},
              "check Pixel 7",
              "supported=yes bluetooth=denied microphone=allowed paired=no"},
             {false,
              {PairedList::Status::notAllowed, {}},
              "check Pixel 7",
              "supported=no bluetooth=denied microphone=allowed paired=no"},
         }) {
        // Set before run() because FakeRole reads held when it answers the hold.
        h.role.held = held;
        h.devices.list = paired;
        h.run({line});
        EXPECT_THAT(h.takeLines(), ElementsAre("check " + expected)) << line;
    }
}

TEST_F(HandsFreeTest, ConnectsOnceAndReportsTheCallIndicators) {
    auto& device = connect();
    EXPECT_EQ(device.address, phoneAddress);
    h.run({"connect Pixel 7", "check Pixel 7"});
    // One record means no second device was made for a name already connected.
    EXPECT_EQ(h.role.devices.size(), 1u); // the second "connect" does nothing at all
    EXPECT_THAT(h.takeLines(),
                ElementsAre("check supported=yes bluetooth=allowed microphone=allowed paired=yes"));

    device.events.serviceAvailable(1);
    device.events.callActive(0);
    device.events.callSetup(1);
    // A missing value is noted as -1.
    device.events.callSetup(std::nullopt);
    EXPECT_THAT(h.takeNotes(),
                ElementsAre("service available 1", "call active 0", "call setup 1", "call setup -1"));

    // Only "audio mac" written exactly moves audio to the computer: "audio  mac" with two blanks,
    // "audio phone" and a bare "audio" each move it to the phone, and none of these commands
    // prints a line.
    h.run({"hangup", "answer", "audio mac", "audio  mac", "audio phone", "audio"});
    EXPECT_THAT(device.calls,
                ElementsAre("connect", "end", "accept", "to computer", "to phone", "to phone", "to phone"));
    EXPECT_THAT(h.takeLines(), IsEmpty());
}

TEST_F(HandsFreeTest, ConnectFailuresSayWhyAndTheNextConnectTriesAgain) {
    h.run({"connect Pixel 8"});
    EXPECT_THAT(h.takeLines(), ElementsAre("failed not-paired"));
    h.role.held = false;
    h.run({"connect Pixel 7"});
    EXPECT_THAT(h.takeLines(), ElementsAre("failed unsupported"));
    h.role.held = true;

    // The status is negative as the events pass it, and a missing one prints as -1, so the
    // expected lines are "failed connect-" followed by -ECONNREFUSED and then -1.
    for (const std::optional<int> status : {std::optional(-ECONNREFUSED), std::optional<int>()}) {
        h.run({"connect Pixel 7"});
        auto& device = *h.role.devices.back();
        device.events.connected(status);
        EXPECT_THAT(h.takeLines(), ElementsAre("failed connect-" + std::to_string(status.value_or(-1))));
        // A device whose connection failed is only destroyed, never told to disconnect.
        EXPECT_THAT(device.calls, ElementsAre("connect", "dropped")); // not told to disconnect
        EXPECT_FALSE(h.handsFree.hasDevice());
    }
    // The not-paired and unsupported attempts made no device; only the two loop rounds did.
    EXPECT_EQ(h.role.devices.size(), 2u);
}

TEST_F(HandsFreeTest, AConnectionThatNeverComesUpFailsAfterTheTimeLimit) {
    h.run({"connect Pixel 7"});
    // The failure comes exactly at the limit: nothing one millisecond before, the timeout line at
    // the limit.
    h.executor.advance(HandsFree::connectTimeLimit - 1ms);
    EXPECT_THAT(h.takeLines(), IsEmpty());
    h.executor.advance(1ms);
    EXPECT_THAT(h.takeLines(), ElementsAre("failed connect-" + std::to_string(-ETIMEDOUT)));

    // The next "connect" is not held off, and a connection that comes up in time is not cut.
    connect();
    // Twice the limit passes with nothing printed, so the timer of a connection that came up does
    // not fire.
    h.executor.advance(HandsFree::connectTimeLimit * 2);
    EXPECT_THAT(h.takeLines(), IsEmpty());
    EXPECT_TRUE(h.handsFree.hasDevice());
}

TEST_F(HandsFreeTest, LateEventsOfAnEarlierDeviceAreIgnored) {
    auto& first = connect();
    h.run({"disconnect"});
    EXPECT_THAT(first.calls, ElementsAre("connect", "disconnect", "dropped"));
    auto& second = connect();

    // first's callbacks are still callable through its record after it was dropped; none of them
    // may print, note or end the second connection.
    first.events.disconnected(0);
    first.events.connected(-EIO);
    first.events.callActive(1);
    first.events.audioOpened(0);
    EXPECT_THAT(h.takeLines(), IsEmpty());
    EXPECT_THAT(h.takeNotes(), IsEmpty());
    EXPECT_TRUE(h.handsFree.hasDevice());

    second.events.disconnected(0);
    EXPECT_THAT(h.takeLines(), ElementsAre("disconnected"));
    // A second disconnected event from the same device prints nothing.
    second.events.disconnected(0); // a device reports its end only once that counts
    EXPECT_THAT(h.takeLines(), IsEmpty());
}

TEST_F(HandsFreeTest, DisconnectWhileThePhoneIsLookedUpMakesNoDevice) {
    h.devices.deferred = true;
    // The paired list is held back, so disconnect runs while connect is still waiting for it; once
    // released, the lookup makes no device and prints nothing.
    h.run({"connect Pixel 7", "disconnect"});
    h.devices.release();
    h.executor.runReady();
    EXPECT_TRUE(h.role.devices.empty());
    EXPECT_THAT(h.takeLines(), IsEmpty());
    h.devices.deferred = false;
    connect();
}

TEST_F(HandsFreeTest, AnswerMovesTheAudioToTheComputerLaterWhenThePhoneKeptIt) {
    auto& device = connect();
    h.run({"answer"});
    // Until the delay ends only the accept has reached the device; at the delay, with hasAudio()
    // still false, audio is moved to the computer.
    h.executor.advance(HandsFree::answerAudioDelay - 1ms);
    EXPECT_THAT(device.calls, ElementsAre("connect", "accept"));
    h.executor.advance(1ms);
    EXPECT_THAT(device.calls, ElementsAre("connect", "accept", "to computer"));

    // hasAudio() now reports true, so the second answer ends with the accept alone.
    device.audio = true; // the audio is already here by then: nothing more
    h.run({"answer"});
    h.executor.advance(HandsFree::answerAudioDelay);
    EXPECT_THAT(device.calls, ElementsAre("connect", "accept", "to computer", "accept"));

    // The disconnect runs before the delay ends, so no audio move follows the third accept.
    h.run({"answer", "disconnect"}); // no device by then: nothing
    h.executor.advance(HandsFree::answerAudioDelay);
    EXPECT_THAT(device.calls,
                ElementsAre("connect", "accept", "to computer", "accept", "accept", "disconnect", "dropped"));
}

TEST_F(HandsFreeTest, CallAudioBridgesWhileTheAudioConnectionIsOpen) {
    // Maps the phone's address to audio device 42, so the first lookup on audio open finds it
    // without retries.
    h.role.audioDevices[phoneAddress] = 42;
    auto& device = connect();
    // Muting before any bridge exists is kept and applied to the bridge when it is made, which is
    // why its log starts with "muted 1".
    h.run({"mute on"});
    device.events.audioOpened(0);
    EXPECT_THAT(h.takeLines(), ElementsAre("audio mac"));
    ASSERT_EQ(h.audio.bridges.size(), 1u);
    auto& bridge = *h.audio.bridges[0];
    EXPECT_EQ(bridge.device, 42);
    // "mute off" and a bare "mute" both log "muted 0"; only "mute on" logs "muted 1".
    h.run({"mute off", "mute", "mute on"});
    device.events.audioOpened(0); // already bridged: no second bridge
    device.events.audioClosed();
    EXPECT_THAT(h.takeLines(), ElementsAre("audio phone"));
    EXPECT_THAT(bridge.calls, ElementsAre("muted 1", "muted 0", "muted 0", "muted 1", "stop"));
    EXPECT_EQ(h.audio.bridges.size(), 1u);

    // The mute set earlier carries over to the new bridge, and disconnecting stops it.
    device.events.audioOpened(0);
    device.events.disconnected(0);
    EXPECT_THAT(h.takeLines(), ElementsAre("audio mac", "disconnected"));
    EXPECT_THAT(h.audio.bridges[1]->calls, ElementsAre("muted 1", "stop"));
}

TEST_F(HandsFreeTest, AudioFailuresAreLinesAndTheConnectionStays) {
    auto& device = connect();
    // An error status, or none at all (printed as -1), is a failure line with that number and
    // makes no bridge.
    device.events.audioOpened(-EBUSY);
    device.events.audioOpened(std::nullopt);
    EXPECT_THAT(h.takeLines(), ElementsAre("failed audio-" + std::to_string(-EBUSY), "failed audio--1"));

    h.role.audioDevices[phoneAddress] = 42;
    // make() now throws; the failure is the line "failed audio-engine" plus a note carrying the
    // error's text.
    h.audio.failure = "Call audio: PulseAudio: Connection refused (state failed)";
    device.events.audioOpened(0);
    EXPECT_THAT(h.takeLines(), ElementsAre("failed audio-engine"));
    EXPECT_THAT(
        h.takeNotes(),
        ElementsAre("Call audio didn't start: Call audio: PulseAudio: Connection refused (state failed)"));
    EXPECT_TRUE(h.handsFree.hasDevice());
    EXPECT_FALSE(h.handsFree.hasAudio());
}

// The phone has no audio device entry when audio opens, so the program keeps looking it up on a
// timer.
TEST_F(HandsFreeTest, TheCallAudioDeviceIsLookedForElevenTimesOverTwoSeconds) {
    auto& device = connect();
    device.events.audioOpened(0);
    // One lookup at open plus one per delay: after nine delays, 10 lookups, still without a find.
    h.executor.advance(HandsFree::audioRetryDelay * 9);
    EXPECT_EQ(h.role.audioLookups, 10);
    h.role.audioDevices[phoneAddress] = 7; // appears before the last try
    h.executor.advance(HandsFree::audioRetryDelay);
    EXPECT_THAT(h.takeLines(), ElementsAre("audio mac"));
    EXPECT_EQ(h.role.audioLookups, 11);

    device.events.audioClosed();
    h.role.audioDevices.clear();
    h.takeLines();
    device.events.audioOpened(0);
    // In the second round nothing is found, and the failure line comes exactly audioRetryDelay
    // times audioTries after the open, not a millisecond earlier.
    h.executor.advance(HandsFree::audioRetryDelay * HandsFree::audioTries - 1ms);
    EXPECT_THAT(h.takeLines(), IsEmpty());
    h.executor.advance(1ms);
    EXPECT_THAT(h.takeLines(), ElementsAre("failed no-audio-device"));
    // 22 is 11 lookups in each of the two rounds.
    EXPECT_EQ(h.role.audioLookups, 22);
}

} // namespace
} // namespace tovi::handsfree
