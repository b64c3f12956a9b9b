#include "ToviNearby/Peripheral.hpp"

#include "NearbyFakes.hpp"
#include "ToviNearby/Service.hpp"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::nearby;
using bluetooth::AdapterState;
using bluetooth::AttResult;
using nearby::testing::FakePeripheralManager;

namespace {

const std::string central = "00000000-0000-4000-8000-AC37430B112F";

class PeripheralTest : public ::testing::Test {
protected:
    void advertise(std::string_view argument) { peripheral.advertise(argument, lines.answer()); }

    Peripheral peripheral{[this](bluetooth::PeripheralManager::Handlers handlers) {
                              auto made = std::make_unique<FakePeripheralManager>(std::move(handlers));
                              manager = made.get();
                              ++managersMade;
                              return made;
                          },
                          lines.output()};
    nearby::testing::Lines lines;
    FakePeripheralManager* manager = nullptr;
    int managersMade = 0;
};

} // namespace

TEST_F(PeripheralTest, PublishesTheServiceOncePerPowerOnAndRestartsAdvertisingForEachToken) {
    advertise("0a0b");
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->added.empty()); // not powered yet: nothing, and no line
    EXPECT_TRUE(lines.said.empty());

    manager->setState(AdapterState::on);
    ASSERT_EQ(manager->added.size(), 1u);
    const auto& service = manager->added[0];
    EXPECT_EQ(service.uuid, serviceId);
    ASSERT_EQ(service.characteristics.size(), 2u);
    EXPECT_EQ(service.characteristics[0].uuid, tokenId);
    EXPECT_EQ(service.characteristics[0].flags, std::vector<std::string>{"read"});
    EXPECT_EQ(service.characteristics[1].uuid, inboxId);
    EXPECT_EQ(service.characteristics[1].flags, std::vector<std::string>{"write"});
    EXPECT_TRUE(manager->calls.empty()); // advertising waits for the service
    manager->handlers.serviceAdded(std::nullopt);
    EXPECT_EQ(manager->advertised, std::vector<std::string>{serviceId});
    manager->handlers.advertisingStarted(std::nullopt);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"advertising yes"});

    // A new token restarts advertising without adding the service again; reads see it at once.
    advertise("ff");
    EXPECT_EQ(manager->added.size(), 1u);
    EXPECT_EQ(manager->calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
    EXPECT_EQ(manager->handlers.read(tokenId, 0).value, Bytes{0xff});

    // A power cycle adds the service again, once, and restarts advertising.
    manager->setState(AdapterState::off);
    manager->setState(AdapterState::on);
    EXPECT_EQ(manager->added.size(), 2u);
    EXPECT_EQ(manager->calls.size(), 4u);
    manager->handlers.serviceAdded(std::nullopt);
    EXPECT_EQ(manager->calls.size(), 6u);
    manager->handlers.advertisingStarted(std::string("Failed to register advertisement"));
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"advertising no"});
    EXPECT_EQ(lines.noted, std::vector<std::string>{"Advertising: Failed to register advertisement"});
    EXPECT_EQ(managersMade, 1);
}

// A service that the system refuses isn't advertised: the refusal is said, and the next "advertise" adds the
// service again. After "off" nobody waits for a word.
TEST_F(PeripheralTest, ARefusedServiceIsSaidAndTheNextAdvertiseAddsItAgain) {
    advertise("01");
    manager->setState(AdapterState::on);
    manager->handlers.serviceAdded(std::string("Failed to register application\nwith \xff"));
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"advertising no"});
    EXPECT_EQ(lines.noted,
              std::vector<std::string>{"Advertising: Failed to register application\uFFFDwith \uFFFD"});
    EXPECT_TRUE(manager->calls.empty());

    advertise("02");
    EXPECT_EQ(manager->added.size(), 2u);
    manager->handlers.serviceAdded(std::nullopt);
    EXPECT_EQ(manager->calls, (std::vector<std::string>{"stop", "start"}));

    manager->setState(AdapterState::off);
    manager->setState(AdapterState::on);
    advertise("off");
    manager->handlers.serviceAdded(std::string("Failed"));
    EXPECT_TRUE(lines.said.empty());
    EXPECT_EQ(lines.noted.size(), 1u);
    advertise("03");
    EXPECT_EQ(manager->added.size(), 4u);
}

// Each start of advertising gets its own answer: two tokens while the service is being added start twice, and
// a refused service answers every start that waited for it.
TEST_F(PeripheralTest, EachAdvertiseWhileOnIsAnsweredOnItsOwn) {
    peripheral.start();
    manager->setState(AdapterState::on);
    advertise("01");
    advertise("02");
    EXPECT_EQ(manager->added.size(), 1u);
    manager->handlers.serviceAdded(std::nullopt);
    EXPECT_EQ(manager->calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
    manager->handlers.advertisingStarted(std::nullopt);
    manager->handlers.advertisingStarted(std::nullopt);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>(2, "advertising yes"));

    manager->setState(AdapterState::off);
    manager->setState(AdapterState::on); // restarts once, unasked
    advertise("03");
    EXPECT_EQ(manager->added.size(), 2u);
    manager->handlers.serviceAdded(std::string("Failed"));
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>(2, "advertising no"));
    EXPECT_EQ(lines.noted, std::vector<std::string>{"Advertising: Failed"});
}

// While the system bus refuses us bluetoothd, every "advertise" is answered "advertising no" and changes
// nothing; those that came before bluetoothd first answered are answered then.
TEST_F(PeripheralTest, EveryAdvertiseIsAnsweredNoWhileBluetoothIsNotAllowed) {
    for (const char* argument : {"01", "off", ""}) {
        advertise(argument);
    }
    EXPECT_TRUE(lines.said.empty());
    manager->setState(AdapterState::notAllowed);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>(3, "advertising no"));
    for (const char* argument : {"02", "off", "", "zz"}) {
        advertise(argument);
        EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"advertising no"}) << argument;
    }
    EXPECT_TRUE(manager->added.empty());
    EXPECT_EQ(manager->handlers.read(tokenId, 0).result, AttResult::attributeNotFound);
    EXPECT_EQ(managersMade, 1);

    // Once bluetoothd has answered that it may be used, the commands that came before are carried out.
    manager->currentState = AdapterState::unknown;
    advertise("03");
    manager->setState(AdapterState::on);
    ASSERT_EQ(manager->added.size(), 1u);
    manager->handlers.serviceAdded(std::nullopt);
    manager->handlers.advertisingStarted(std::nullopt);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"advertising yes"});
    EXPECT_EQ(manager->handlers.read(tokenId, 0).value, Bytes{0x03});
}

TEST_F(PeripheralTest, RefusesBadHexKeepingTheTokenAndOffForgetsItQuietly) {
    advertise("abcd");
    manager->setState(AdapterState::on);
    manager->handlers.serviceAdded(std::nullopt);
    const auto callsBefore = manager->calls.size();

    for (const char* bad : {"abc", "zz", "0x01"}) {
        advertise(bad);
    }
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>(3, "advertising no"));
    EXPECT_EQ(manager->calls.size(), callsBefore);
    EXPECT_EQ(manager->handlers.read(tokenId, 0).value, (Bytes{0xab, 0xcd}));

    advertise("off");
    EXPECT_TRUE(lines.said.empty());
    EXPECT_EQ(manager->calls.back(), "stop");
    EXPECT_EQ(manager->handlers.read(tokenId, 0).result, AttResult::attributeNotFound);
    // Writes are still reported after "off".
    EXPECT_EQ(manager->handlers.write({{inboxId, central, {}}}), AttResult::success);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"received " + central + " "});
}

TEST_F(PeripheralTest, AnswersReadsByOffsetAndWritesByCharacteristic) {
    advertise("010203");
    const struct {
        std::string characteristic;
        std::size_t offset;
        AttResult result;
        Bytes value;
    } reads[] = {
        {tokenId, 0, AttResult::success, {1, 2, 3}},
        {"9d7a0002-51c3-4a8e-b2f4-746f76690001", 1, AttResult::success, {2, 3}}, // UUIDs in any case
        {tokenId, 3, AttResult::success, {}},
        {tokenId, 4, AttResult::invalidOffset, {}},
        {inboxId, 0, AttResult::attributeNotFound, {}},
    };
    for (const auto& read : reads) {
        const auto reply = manager->handlers.read(read.characteristic, read.offset);
        EXPECT_EQ(reply.result, read.result) << read.characteristic << " at " << read.offset;
        EXPECT_EQ(reply.value, read.value);
    }

    // Every inbox request is reported; the answer is an error when any request was for something else.
    EXPECT_EQ(manager->handlers.write({{inboxId, central, {'h', 'i'}},
                                       {tokenId, central, {1}},
                                       {inboxId, central, {0xff, 0xfe, 0xfd}}}),
              AttResult::attributeNotFound);
    EXPECT_EQ(lines.takeSaid(),
              (std::vector<std::string>{"received " + central + " aGk=", "received " + central + " //79"}));
}

TEST_F(PeripheralTest, AnEmptyArgumentAdvertisesAnEmptyToken) {
    advertise("");
    manager->setState(AdapterState::on);
    manager->handlers.serviceAdded(std::nullopt);
    EXPECT_EQ(manager->advertised, std::vector<std::string>{serviceId});
    const auto reply = manager->handlers.read(tokenId, 0);
    EXPECT_EQ(reply.result, AttResult::success);
    EXPECT_TRUE(reply.value.empty());
    EXPECT_EQ(manager->handlers.read(tokenId, 1).result, AttResult::invalidOffset);
}

// While the main application leaves its replies unread, inbox writes are refused for now instead of piling
// up; a write that is taken is always reported.
TEST_F(PeripheralTest, InboxWritesAreRefusedForNowWhileUnreadRepliesPileUp) {
    advertise("01");
    const struct {
        std::size_t waiting;
        AttResult result;
        std::vector<std::string> said;
    } cases[] = {
        {0, AttResult::success, {"received " + central + " aGk="}},
        {Peripheral::inboxBacklog - 1, AttResult::success, {"received " + central + " aGk="}},
        {Peripheral::inboxBacklog, AttResult::busy, {}},
        {std::size_t{64} << 20, AttResult::busy, {}},
    };
    for (const auto& c : cases) {
        lines.waiting = c.waiting;
        EXPECT_EQ(manager->handlers.write({{inboxId, central, {'h', 'i'}}}), c.result) << c.waiting;
        EXPECT_EQ(lines.takeSaid(), c.said) << c.waiting;
    }
}
