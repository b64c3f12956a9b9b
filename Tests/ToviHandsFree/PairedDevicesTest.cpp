/*
 * Tests how the paired device list becomes output. kind() maps a class of device to a kind word,
 * and json() turns a PairedList into a compact JSON line. PairedDevicesFlowTest drives the
 * bluetooth-list, bluetooth-connect and bluetooth-disconnect commands through the Harness,
 * checking the "bluetooth" and "bluetooth-result" lines, the calls FakeDevices logged and when the
 * connection watcher is installed.
 */
#include "HandsFreeFakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovi::handsfree {
namespace {

using fakes::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A class of device from its major and minor class.
constexpr std::uint32_t classOf(std::uint32_t major, std::uint32_t minor) {
    // Major in bits 8 and up, minor from bit 2: classOf(4, 6) is 0x400 | 0x18, that is 0x418.
    return (major << 8) | (minor << 2);
}

TEST(PairedDevicesTest, KindFollowsTheClassOfDevice) {
    struct Case {
        std::optional<std::uint32_t> deviceClass;
        std::string kind;
    };
    // Kinds follow the major and minor: minor 0x10 gives keyboard and 0x20 mouse, and so do values
    // above them, while 0 and 0x0f give other. 0x240404 has the low bits of classOf(4, 1) and
    // 0x002540 those of classOf(5, 0x10), and the extra higher bits do not change the kind. No
    // class at all is other.
    for (const auto& [deviceClass, kind] : std::vector<Case>{
             {classOf(4, 6), "headphones"},
             {classOf(4, 1), "headphones"},
             {classOf(4, 5), "speaker"},
             {classOf(4, 7), "speaker"},
             {classOf(4, 8), "speaker"},
             {classOf(4, 10), "speaker"},
             {classOf(5, 0x10), "keyboard"},
             {classOf(5, 0x20), "mouse"},
             {classOf(5, 0x30), "keyboard"},
             {classOf(5, 0x31), "keyboard"},
             {classOf(5, 0x2f), "mouse"},
             {classOf(5, 0), "other"},
             {classOf(5, 0x0f), "other"},
             {classOf(2, 3), "other"},
             {0x240404, "headphones"},
             {0x002540, "keyboard"},
             {std::nullopt, "other"},
         }) {
        // The hex stream flag makes a failing case show its class in hex, with 0xffffffff standing
        // for none.
        EXPECT_EQ(PairedDevices::kind(deviceClass), kind) << std::hex << deviceClass.value_or(0xffffffff);
    }
}

TEST(PairedDevicesTest, JsonDescribesEachDeviceWithTheKeysItHas) {
    // Covers a device with a battery, one with no name or class and a battery of 0, and one whose
    // name has a byte that is no text and quotes.
    const PairedList list{
        PairedList::Status::on,
        {
            {"AA:BB:CC:DD:EE:01", "Buds", classOf(4, 6), true, false, 80},
            {"AA:BB:CC:DD:EE:02", std::nullopt, std::nullopt, false, false, 0},
            {"AA:BB:CC:DD:EE:03", "Bad \xff name \"quoted\"", classOf(5, 0x20), false, false, std::nullopt},
        },
    };
    const auto line = PairedDevices::json(list);
    // The first blank is the one just after "Bad", so json() puts no blank of its own anywhere
    // before it.
    EXPECT_EQ(line.find(' '), line.rfind("Bad ") + 3); // compact: the only blanks are the name's own
    const auto object = nlohmann::json::parse(line);
    // A missing name is replaced by the address, a battery of 0 or none leaves out the "battery"
    // key, the invalid byte becomes U+FFFD and the quotes stay escaped.
    EXPECT_EQ(object, nlohmann::json::parse(R"({"status":"on","devices":[
        {"address":"AA:BB:CC:DD:EE:01","name":"Buds","kind":"headphones","connected":true,"battery":80},
        {"address":"AA:BB:CC:DD:EE:02","name":"AA:BB:CC:DD:EE:02","kind":"other","connected":false},
        {"address":"AA:BB:CC:DD:EE:03","name":"Bad \ufffd name \"quoted\"","kind":"mouse","connected":false}]})"));

    // Off and not-allowed lists print no devices even when the list holds some, and the keys come
    // out in alphabetical order, devices before status.
    for (const auto status : {PairedList::Status::off, PairedList::Status::notAllowed}) {
        EXPECT_EQ(PairedDevices::json({status, list.devices}),
                  status == PairedList::Status::off ? R"({"devices":[],"status":"off"})"
                                                    : R"({"devices":[],"status":"not-allowed"})");
    }
}

class PairedDevicesFlowTest : public ::testing::Test {
protected:
    PairedDevicesFlowTest() {
        h.devices.list = {PairedList::Status::on,
                          {{"AA:BB:CC:DD:EE:01", "Buds", classOf(4, 6), false, false, 80}}};
    }
    Harness h;
    // The exact line json() gives for the fixture's list: compact, keys in alphabetical order.
    const std::string line =
        R"(bluetooth {"devices":[{"address":"AA:BB:CC:DD:EE:01","battery":80,"connected":false,)"
        R"("kind":"headphones","name":"Buds"}],"status":"on"})";
};

TEST_F(PairedDevicesFlowTest, ConnectionChangesBringAFreshListOnceWatched) {
    // No watcher is installed yet, so this change is dropped.
    h.devices.connectionChanged(); // nothing watched before the first list
    h.devices.list.status = PairedList::Status::off;
    h.run({"bluetooth-list"});
    h.devices.connectionChanged();
    h.executor.runReady();
    EXPECT_THAT(h.takeLines(), ElementsAre(R"(bluetooth {"devices":[],"status":"off"})"));
    // A list read while Bluetooth is off does not start the watch, so the later change brings no
    // list.
    EXPECT_THAT(h.devices.calls, IsEmpty()); // watched only once Bluetooth is on

    h.devices.list.status = PairedList::Status::on;
    h.run({"bluetooth-list", "bluetooth-list"});
    h.devices.connectionChanged();
    h.executor.runReady();
    // Two asked lists and one for the change make three equal lines, while "watch" was asked for
    // only once.
    EXPECT_THAT(h.takeLines(), ElementsAre(line, line, line));
    EXPECT_THAT(h.devices.calls, ElementsAre("watch"));
}

TEST_F(PairedDevicesFlowTest, ConnectAnswersThenListsAndDisconnectOnlyAnswers) {
    h.run({"bluetooth-connect AA:BB:CC:DD:EE:01"});
    h.executor.runReady();
    // A connect is answered first and followed by a fresh list, whether it worked or not.
    EXPECT_THAT(h.takeLines(), ElementsAre("bluetooth-result AA:BB:CC:DD:EE:01 yes", line));
    h.devices.connectWorks = false;
    h.run({"bluetooth-connect AA:BB:CC:DD:EE:01"});
    h.executor.runReady();
    EXPECT_THAT(h.takeLines(), ElementsAre("bluetooth-result AA:BB:CC:DD:EE:01 no", line));
    // Asked while connectWorks is false, so this disconnect answers "no" even though connectWorks
    // is true again before the executor runs.
    h.run({"bluetooth-disconnect AA:BB:CC:DD:EE:01"});
    h.devices.connectWorks = true;
    h.run({"bluetooth-disconnect AA:BB:CC:DD:EE:01"});
    h.executor.runReady();
    EXPECT_THAT(h.takeLines(), ElementsAre("bluetooth-result AA:BB:CC:DD:EE:01 no",
                                           "bluetooth-result AA:BB:CC:DD:EE:01 yes"));
    // The watch starts after the first connect's list, and the disconnects bring no list.
    EXPECT_THAT(h.devices.calls,
                ElementsAre("connect AA:BB:CC:DD:EE:01", "watch", "connect AA:BB:CC:DD:EE:01",
                            "disconnect AA:BB:CC:DD:EE:01", "disconnect AA:BB:CC:DD:EE:01"));
}

TEST_F(PairedDevicesFlowTest, AddressesOfNoPairedDeviceAreRefusedWithoutAsking) {
    // Addresses must match a paired device exactly: the lowercase one, an unknown one and an empty
    // one (answered with two blanks) are refused.
    h.run({"bluetooth-connect aa:bb:cc:dd:ee:01", "bluetooth-disconnect AA:BB:CC:DD:EE:02",
           "bluetooth-connect"});
    h.devices.list.status = PairedList::Status::notAllowed;
    // A not-allowed status refuses even the fixture's own address.
    h.run({"bluetooth-connect AA:BB:CC:DD:EE:01"});
    h.executor.runReady();
    EXPECT_THAT(h.takeLines(),
                ElementsAre("bluetooth-result aa:bb:cc:dd:ee:01 no", "bluetooth-result AA:BB:CC:DD:EE:02 no",
                            "bluetooth-result  no", "bluetooth-result AA:BB:CC:DD:EE:01 no"));
    // No connect or disconnect reached FakeDevices, and no watch was installed.
    EXPECT_THAT(h.devices.calls, IsEmpty());
}

} // namespace
} // namespace tovi::handsfree
