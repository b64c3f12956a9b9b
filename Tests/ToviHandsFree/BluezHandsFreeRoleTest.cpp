#include "FakeBluez/FakeBluez.hpp"
#include "FakeBluez/PrivateBus.hpp"
#include "HandsFreeFakes.hpp"
#include "MainQueueThread.hpp"
#include "Platform/Bluetooth/BluezMirror.hpp"
#include "Platform/DBus/BusConnection.hpp"
#include "ToviHandsFree/BluezHandsFree.hpp"

#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>

namespace tovi::handsfree {
namespace {

using namespace std::chrono_literals;

const std::string phonePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

// The program's command table over the hands-free role and the paired devices on the stand-in bluetoothd,
// served by a real main queue; the role tells time by the test's manual clock.
class RoleOnStandInTest : public ::testing::Test {
protected:
    RoleOnStandInTest() {
        bluez.addAdapter();
        bluez.command({{"op", "device"},
                       {"path", phonePath},
                       {"props",
                        {{"Address", "AA:BB:CC:DD:EE:01"},
                         {"Name", "Pixel"},
                         {"Paired", true},
                         {"Class", 0x5a020c},
                         {"UUIDs", {audioGatewayUuid}}}}});
        main.sync([&] {
            connection = dbus::BusConnection::at(main.queue(), privateBus.address());
            mirror = std::make_unique<bluetooth::BluezMirror>(*connection);
            role = std::make_unique<BluezHandsFreeRole>(*mirror, clock);
            devices = std::make_unique<BluezBluetoothDevices>(*mirror);
            replies = std::make_unique<Replies>(
                main.queue(), Output{[this](std::string_view line) { said(line); }, [](std::string_view) {},
                                     [](std::string_view) {}, [](std::string_view) {}});
            handsFree =
                std::make_unique<HandsFree>(main.queue(), HandsFree::Ports{*role, *devices, audio}, *replies);
            paired = std::make_unique<PairedDevices>(*devices, *replies);
            ask = std::make_unique<BluetoothAsk>(*devices, *replies);
            commands = std::make_unique<Commands>(*handsFree, *paired, *ask, *replies);
        });
    }
    ~RoleOnStandInTest() override {
        main.sync([&] {
            commands.reset();
            ask.reset();
            paired.reset();
            handsFree.reset();
            replies.reset();
            devices.reset();
            role.reset();
            mirror.reset();
            connection.reset();
        });
    }

    // Runs `line` on the main queue and answers the next line the program writes.
    std::string answer(const std::string& line) {
        main.sync([&] { commands->run(line); });
        std::unique_lock lock(mutex_);
        if (!written_.wait_for(lock, 30s, [&] { return !lines_.empty(); })) {
            throw std::runtime_error("no line came for " + line);
        }
        auto next = std::move(lines_.front());
        lines_.pop_front();
        return next;
    }

    // Whether the role was asked for since the last look: every event the stand-in sent before a command's
    // end has been read by then.
    bool registeredSinceLastLook() {
        bluez.command({{"op", "other-profile"}, {"held", false}});
        bool asked = false;
        while (bluez.has("profile")) {
            bluez.waitFor("profile");
            asked = true;
        }
        return asked;
    }

    testing::PrivateBus privateBus;
    testing::FakeBluez bluez{privateBus.address()};
    testing::MainQueueThread main;
    dispatch::ManualClock clock;
    fakes::FakeAudioFactory audio;
    std::unique_ptr<dbus::BusConnection> connection;
    std::unique_ptr<bluetooth::BluezMirror> mirror;
    std::unique_ptr<BluezHandsFreeRole> role;
    std::unique_ptr<BluezBluetoothDevices> devices;
    std::unique_ptr<Replies> replies;
    std::unique_ptr<HandsFree> handsFree;
    std::unique_ptr<PairedDevices> paired;
    std::unique_ptr<BluetoothAsk> ask;
    std::unique_ptr<Commands> commands;

private:
    void said(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        written_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable written_;
    std::deque<std::string> lines_;
};

// Another program holds the role at the first "check", then gives it up: the role is asked for again by a
// "check" or a "connect" at most once a second, and once it is held the "connect" connects.
TEST_F(RoleOnStandInTest, ARoleHeldElsewhereIsTakenOnceFreedAtMostOnceASecond) {
    const std::string refused = "check supported=no bluetooth=allowed microphone=allowed paired=no";
    bluez.command({{"op", "other-profile"}, {"held", true}});
    EXPECT_EQ(answer("check Pixel"), refused);
    EXPECT_TRUE(registeredSinceLastLook());

    // Freed now, but the last attempt was less than a second ago: its answer stands.
    EXPECT_EQ(answer("check Pixel"), refused);
    clock.advance(BluezHandsFreeRole::retryInterval - 1ns);
    EXPECT_EQ(answer("connect Pixel"), "failed unsupported");
    EXPECT_FALSE(registeredSinceLastLook());

    clock.advance(1ns);
    EXPECT_EQ(answer("connect Pixel"), "connected");
    EXPECT_TRUE(registeredSinceLastLook());
    EXPECT_EQ(answer("check Pixel"), "check supported=yes bluetooth=allowed microphone=allowed paired=yes");
    EXPECT_FALSE(registeredSinceLastLook());
}

} // namespace
} // namespace tovi::handsfree
