#include "ToviNearby/Central.hpp"

#include "NearbyFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovi;
using namespace tovi::nearby;
using bluetooth::AdapterState;
using nearby::testing::FakeCentralManager;

namespace {

const std::string phone = "00000000-0000-4000-8000-AC37430B112F";
const std::string other = "00000000-0000-4000-8000-0000000000AA";

class CentralTest : public ::testing::Test {
protected:
    // A central whose manager has powered on and knows the phone.
    void powerOn() {
        central.start();
        manager->peers = {phone, other};
        manager->setState(AdapterState::on);
    }

    void send(const std::string& id, std::string_view data, const std::string& to = phone) {
        central.send(id, to, Bytes(data.begin(), data.end()));
    }

    dispatch::ManualExecutor executor;
    dispatch::Queue& mainQueue = executor.makeQueue("main");
    nearby::testing::Lines lines;
    FakeCentralManager* manager = nullptr;
    Central central{mainQueue,
                    [this](bluetooth::CentralManager::Handlers handlers) {
                        auto made = std::make_unique<FakeCentralManager>(std::move(handlers));
                        manager = made.get();
                        return made;
                    },
                    lines.output()};
};

} // namespace

TEST_F(CentralTest, RefusesAtOnceWhatCantBeSent) {
    // The first send makes the manager, which isn't powered on yet.
    send("1", "x");
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"sent 1 no"});
    ASSERT_NE(manager, nullptr);
    manager->peers = {phone};
    manager->setState(AdapterState::on);

    send("2", "x", "not-a-uuid");
    send("3", "x", "00000000-0000-4000-8000-000000000001"); // a peer the system doesn't know
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"sent 2 no", "sent 3 no"}));
    EXPECT_TRUE(manager->takeCalls().empty());

    // The same send goes through now, and the peer text is taken in either case.
    send("4", "x", "00000000-0000-4000-8000-ac37430b112f");
    EXPECT_EQ(manager->takeCalls(), std::vector<std::string>{"connect " + phone});
}

TEST_F(CentralTest, QueuedSendsAreWrittenInOrderAfterDiscoveryAndAnsweredByTheirOwnWrites) {
    powerOn();
    send("a", "one");
    send("b", "two");
    EXPECT_EQ(manager->takeCalls(), (std::vector<std::string>{"connect " + phone, "connect " + phone}));

    manager->connectAndDiscover(phone);
    EXPECT_EQ(manager->takeCalls(), (std::vector<std::string>{"discover " + phone, "write " + phone + " one",
                                                              "write " + phone + " two"}));
    manager->answerWrite(0, true);
    manager->answerWrite(1, false);
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"sent a yes", "sent b no"}));

    // Connected with a known inbox: written at once, no time-out.
    send("c", "three");
    EXPECT_EQ(manager->takeCalls(), std::vector<std::string>{"write " + phone + " three"});
    executor.advance(1h);
    EXPECT_TRUE(lines.said.empty());
    manager->answerWrite(2, true);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"sent c yes"});
}

TEST_F(CentralTest, AQueuedSendTimesOutAfterTenSecondsAndALateConnectionWritesOnlyWhatIsStillQueued) {
    powerOn();
    send("early", "1");
    executor.advance(5s);
    send("late", "2");
    executor.advance(5s - 1ns);
    EXPECT_TRUE(lines.said.empty());
    executor.advance(1ns);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"sent early no"});

    manager->takeCalls();
    manager->connectAndDiscover(phone);
    EXPECT_EQ(manager->takeCalls(), (std::vector<std::string>{"discover " + phone, "write " + phone + " 2"}));
    // Its time-out finds it gone from the queue.
    executor.advance(10s);
    EXPECT_TRUE(lines.said.empty());
}

TEST_F(CentralTest, FailAllAnswersQueuedThenPendingOnceAndLateAnswersSayNothing) {
    powerOn();
    send("p1", "a");
    send("p2", "b");
    manager->connectAndDiscover(phone);
    manager->connected.erase(phone);
    send("q1", "c"); // not connected any more as far as the manager knows: queued
    manager->handlers.disconnected(phone);
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"sent q1 no", "sent p1 no", "sent p2 no"}));

    // The write answers that come after the drop answer nothing, even for an id used again meanwhile.
    send("p1", "d");
    manager->answerWrite(0, true);
    manager->answerWrite(1, true);
    EXPECT_TRUE(lines.said.empty());
    // The next send connects and discovers again.
    EXPECT_EQ(manager->takeCalls().back(), "connect " + phone);
    manager->connectAndDiscover(phone);
    manager->answerWrite(2, true);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"sent p1 yes"});

    // A peer without the inbox, or a connection that fails, fails what waits for it.
    send("x", "e", other);
    manager->handlers.inboxDiscovered(other, false);
    send("y", "f", other);
    manager->handlers.failedToConnect(other);
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"sent x no", "sent y no"}));
    executor.advance(10s);
    EXPECT_TRUE(lines.said.empty());
}

TEST_F(CentralTest, ScanningFollowsTheWishAcrossPowerCyclesAndSeenLinesNeedServiceData) {
    central.scan(true); // before power: only the wish
    EXPECT_TRUE(manager->takeCalls().empty());
    manager->setState(AdapterState::on);
    EXPECT_EQ(manager->takeCalls(), std::vector<std::string>{"scan on"});
    manager->setState(AdapterState::off);
    manager->setState(AdapterState::on);
    EXPECT_EQ(manager->takeCalls(), std::vector<std::string>{"scan on"});

    manager->handlers.discovered(phone, Bytes{0x0a, 0xff}, -61);
    manager->handlers.discovered(phone, Bytes{0x0a, 0xff}, -59);
    manager->handlers.discovered(other, std::nullopt, -40);
    manager->handlers.discovered(other, Bytes{}, -40);
    EXPECT_EQ(lines.takeSaid(),
              (std::vector<std::string>{"seen " + phone + " 0aff -61", "seen " + phone + " 0aff -59"}));
    EXPECT_EQ(central.known(), (std::deque<std::string>{phone, other}));

    central.scan(false);
    manager->setState(AdapterState::off);
    manager->setState(AdapterState::on);
    EXPECT_EQ(manager->takeCalls(), std::vector<std::string>{"scan off"});
}

TEST_F(CentralTest, KnownPeersAreBoundedOldestFirst) {
    powerOn();
    for (std::size_t i = 0; i < Central::maximumKnown + 2; ++i) {
        char address[13];
        std::snprintf(address, sizeof address, "%012zX", i);
        manager->handlers.discovered("00000000-0000-4000-8000-" + std::string(address), std::nullopt, -50);
    }
    EXPECT_EQ(central.known().size(), Central::maximumKnown);
    EXPECT_EQ(central.known().front(), "00000000-0000-4000-8000-000000000002");
}

// Nothing asks the user: the answer is whether the system bus lets us reach bluetoothd, at once when that is
// known, else once bluetoothd has first answered. Each "allow-bluetooth" gets one answer.
TEST_F(CentralTest, AllowBluetoothAnswersOnceBluetoothdHasAnsweredWhetherTheBusLetsUsIn) {
    const struct {
        AdapterState state;
        std::string line;
    } cases[] = {
        {AdapterState::on, "allowed bluetooth yes"},
        {AdapterState::off, "allowed bluetooth yes"},
        {AdapterState::missing, "allowed bluetooth yes"},
        {AdapterState::notAllowed, "allowed bluetooth no"},
    };
    central.start();
    for (const auto& c : cases) {
        manager->currentState = c.state;
        central.ask(lines.answer());
        manager->currentState = AdapterState::unknown;
        central.ask(lines.answer());
        central.ask(lines.answer());
        EXPECT_EQ(lines.said.size(), 1u) << c.line; // the first, while the state was known
        manager->setState(c.state);
        manager->setState(c.state);
        central.ask(lines.answer());
        EXPECT_EQ(lines.takeSaid(), std::vector<std::string>(4, c.line));
    }
}
