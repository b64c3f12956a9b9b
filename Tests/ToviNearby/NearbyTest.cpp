#include "ToviNearby/Nearby.hpp"

#include "NearbyFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovi;
using namespace tovi::nearby;
using bluetooth::AdapterState;

namespace {

class NearbyTest : public ::testing::Test {
protected:
    void run(std::string_view line) {
        nearby.run(line);
        executor.runReady();
    }

    dispatch::ManualExecutor executor;
    dispatch::Queue& mainQueue = executor.makeQueue("main");
    dispatch::Queue& worker = executor.makeQueue("wifi");
    nearby::testing::Lines lines;
    ReplyOrder replies{lines.output(), lines.held()};
    nearby::testing::FakeCentralManager* centralManager = nullptr;
    nearby::testing::FakePeripheralManager* peripheralManager = nullptr;
    std::shared_ptr<nearby::testing::FakeWifi> wifi = std::make_shared<nearby::testing::FakeWifi>();
    Central central{mainQueue,
                    [this](bluetooth::CentralManager::Handlers handlers) {
                        auto made =
                            std::make_unique<nearby::testing::FakeCentralManager>(std::move(handlers));
                        centralManager = made.get();
                        return made;
                    },
                    replies.output()};
    Peripheral peripheral{[this](bluetooth::PeripheralManager::Handlers handlers) {
                              auto made = std::make_unique<nearby::testing::FakePeripheralManager>(
                                  std::move(handlers));
                              peripheralManager = made.get();
                              return made;
                          },
                          replies.output()};
    WifiJoin join{{worker, wifi}, {executor.makeQueue("leave"), wifi}, replies.output()};
    Nearby nearby{mainQueue,
                  central,
                  peripheral,
                  join,
                  [this](std::function<void(bool)> answer) {
                      ++looksAsked;
                      if (looksAnswer) {
                          answer(wifi->interface.has_value());
                      } else {
                          looks.push_back(std::move(answer));
                      }
                  },
                  replies};
    // Whether the look for a Wi-Fi interface answers at once; else its answers wait here.
    bool looksAnswer = true;
    int looksAsked = 0;
    std::vector<std::function<void(bool)>> looks;
};

} // namespace

TEST_F(NearbyTest, RefusesBadLinesWithTheirOwnFailureWordsAndNothingElse) {
    const struct {
        std::string line;
        std::vector<std::string> said;
        std::vector<std::string> noted;
    } cases[] = {
        {"", {}, {"Unknown command: "}},
        {" \t ", {}, {"Unknown command: "}},
        {"Probe", {}, {"Unknown command: Probe"}},
        {"scan\ton", {}, {"Unknown command: scan\ton"}},
        {"send", {"sent  no"}, {}},
        {"send 4 " + std::string(50, 'A'), {"sent 4 no"}, {}},
        {"send 4 00000000-0000-4000-8000-AC37430B112F aGk= extra", {"sent 4 no"}, {}},
        {"send 4 00000000-0000-4000-8000-AC37430B112F aGk", {"sent 4 no"}, {}},
        {"join", {"joined  no bad-request"}, {}},
        {"join 9 SG9tZQ==", {"joined 9 no bad-request"}, {}}, // no password
        {"join 9 SG9tZQ== cGFzcw== more", {"joined 9 no bad-request"}, {}},
        {"join 9 SG9tZQ== cGFzc", {"joined 9 no bad-request"}, {}}, // password not base64
        {"join 9 /w== cGFzcw==", {"joined 9 no bad-request"}, {}},  // name not UTF-8
        {"advertise xyz", {"advertising no"}, {}},
        {"advertise abc", {"advertising no"}, {}},
        {"advertise \xff\xff", {"advertising no"}, {}},
        // What isn't text is never echoed: an id that isn't is left out of the refusal.
        {"send \xff\xfe 00000000-0000-4000-8000-AC37430B112F aGk=", {"sent  no"}, {}},
        {std::string("send a\0b 00000000-0000-4000-8000-AC37430B112F aGk=", 51), {"sent  no"}, {}},
        {std::string("join a\0b SG9tZQ== cGFzcw==", 26), {"joined  no bad-request"}, {}},
        // Nor is a line end of any kind: a reader of lines would split the reply there.
        {"send x\rz 00000000-0000-4000-8000-AC37430B112F aGk=", {"sent  no"}, {}},
        {"send x\u2028z 00000000-0000-4000-8000-AC37430B112F aGk=", {"sent  no"}, {}},
        {"join x\rz SG9tZQ== cGFzcw==", {"joined  no bad-request"}, {}},
        {"join x\vz SG9tZQ== cGFzcw==", {"joined  no bad-request"}, {}},
        {"join x\fz SG9tZQ== cGFzcw==", {"joined  no bad-request"}, {}},
        {"join x\u0085z SG9tZQ== cGFzcw==", {"joined  no bad-request"}, {}},
        {"join x\u2029z SG9tZQ== cGFzcw==", {"joined  no bad-request"}, {}},
        // A join's words joined by tabs are one word, and what follows "join" may be the password.
        {"join\t9\tSG9tZQ==\tcGFzcw==", {}, {"Unknown command: join"}},
        {"bogus\tword", {}, {"Unknown command: bogus\tword"}},
        {"\xffprobe \xc3", {}, {"Unknown command: \uFFFDprobe"}},
        {std::string("pro\0be", 6), {}, {"Unknown command: pro\uFFFDbe"}},
    };
    for (const auto& c : cases) {
        run(c.line);
        EXPECT_EQ(lines.said, c.said) << c.line;
        EXPECT_EQ(lines.noted, c.noted) << c.line;
        lines.said.clear();
        lines.noted.clear();
    }
    // None of them started any Bluetooth or Wi-Fi work.
    EXPECT_EQ(centralManager, nullptr);
    EXPECT_EQ(peripheralManager, nullptr);
    executor.runUntilIdle();
    EXPECT_TRUE(wifi->calls.empty());
}

TEST_F(NearbyTest, CarriesOutValidLinesWhateverTheBlanksAroundAndBetween) {
    run("  join  5  SG9tZQ==   cGFzcw==  ");
    executor.runUntilIdle();
    EXPECT_EQ(wifi->calls, (std::vector<std::string>{"scan Home", "hidden Home pass"}));
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"joined 5 yes wlan0"});

    run("leave now please");
    executor.runUntilIdle();
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"left"});

    // Until bluetoothd has answered, nobody knows whether Bluetooth use is allowed.
    run("allow-bluetooth extra words");
    EXPECT_TRUE(lines.said.empty());
    ASSERT_NE(centralManager, nullptr);
    centralManager->setState(AdapterState::off);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"allowed bluetooth yes"});

    run("scan on please");
    centralManager->peers = {"00000000-0000-4000-8000-AC37430B112F"};
    centralManager->setState(AdapterState::on);
    EXPECT_EQ(centralManager->takeCalls(), std::vector<std::string>{"scan on"});
    run("scan off");
    run("scan");
    EXPECT_EQ(centralManager->takeCalls(), (std::vector<std::string>{"scan off", "scan off"}));

    run("send  s1  00000000-0000-4000-8000-ac37430b112f  aGk=");
    EXPECT_EQ(centralManager->takeCalls(),
              std::vector<std::string>{"connect 00000000-0000-4000-8000-AC37430B112F"});

    run("advertise");
    ASSERT_NE(peripheralManager, nullptr);
    EXPECT_TRUE(lines.said.empty());
}

TEST_F(NearbyTest, TheFirstProbeWaitsASecondForTheNewManagersAndLaterOnesAnswerAtOnce) {
    run("probe");
    ASSERT_NE(centralManager, nullptr);
    ASSERT_NE(peripheralManager, nullptr);
    run("probe extra");
    centralManager->setState(AdapterState::on); // doesn't hasten the answers
    executor.advance(1s - 1ns);
    EXPECT_TRUE(lines.said.empty());
    executor.advance(1ns);
    // The peripheral side hasn't said yet whether it is on: advertising goes by what scanning says.
    EXPECT_EQ(lines.takeSaid(),
              std::vector<std::string>(2, "probe bluetooth=on advertise=yes scan=yes join=yes"));

    const struct {
        AdapterState central;
        AdapterState peripheral;
        bool wifi;
        std::string line;
    } cases[] = {
        {AdapterState::on, AdapterState::on, true, "probe bluetooth=on advertise=yes scan=yes join=yes"},
        // An adapter that scans but can't advertise.
        {AdapterState::on, AdapterState::missing, true, "probe bluetooth=on advertise=no scan=yes join=yes"},
        {AdapterState::on, AdapterState::off, true, "probe bluetooth=on advertise=yes scan=yes join=yes"},
        {AdapterState::on, AdapterState::unknown, true, "probe bluetooth=on advertise=yes scan=yes join=yes"},
        {AdapterState::off, AdapterState::off, true,
         "probe bluetooth=off advertise=unknown scan=unknown join=yes"},
        {AdapterState::notAllowed, AdapterState::notAllowed, true,
         "probe bluetooth=not-allowed advertise=unknown scan=unknown join=yes"},
        {AdapterState::missing, AdapterState::missing, false,
         "probe bluetooth=missing advertise=no scan=no join=no"},
    };
    for (const auto& c : cases) {
        centralManager->currentState = c.central;
        peripheralManager->currentState = c.peripheral;
        if (!c.wifi) {
            wifi->interface.reset();
        }
        run("probe");
        EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{c.line});
    }
}

// The probe line comes within a second whatever the Wi-Fi service does, and the replies of the lines after
// it wait for it: one look at a time serves every probe, and a look that doesn't answer in time counts as
// the last answer given.
TEST_F(NearbyTest, AProbeWaitsASecondAtMostForTheWifiLookAndLaterLinesRepliesWaitForIt) {
    looksAnswer = false;
    central.start();
    peripheral.start();
    centralManager->setState(AdapterState::on);
    peripheralManager->setState(AdapterState::on);
    const std::string probeLine = "probe bluetooth=on advertise=yes scan=yes join=";

    run("probe");
    run("send x");
    run("allow-bluetooth");
    run("Probe");
    run("probe");
    EXPECT_TRUE(lines.said.empty());
    EXPECT_EQ(lines.noted, std::vector<std::string>{"Unknown command: Probe"}); // notes aren't held
    EXPECT_EQ(looksAsked, 1);
    executor.advance(1s - 1ns);
    EXPECT_TRUE(lines.said.empty());
    executor.advance(1ns);
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{probeLine + "no", "sent x no",
                                                          "allowed bluetooth yes", probeLine + "no"}));

    // The look answers late: the probes that come meanwhile and time out take its word.
    run("probe");
    EXPECT_EQ(looksAsked, 1);
    looks.front()(true);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{probeLine + "yes"});
    run("probe");
    EXPECT_EQ(looksAsked, 2);
    executor.advance(1s);
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{probeLine + "yes"});
}

// A line over the limit arrives as its start: refused as its command refuses a bad argument, when the start
// holds the command and its id, and else noted with its first 64 bytes, never left unanswered.
TEST_F(NearbyTest, ALineOverTheLimitIsAnsweredFromItsStart) {
    const std::string tail(4000, 'x');
    const struct {
        std::string start;
        std::vector<std::string> said;
        std::vector<std::string> noted;
    } cases[] = {
        {"send s1 " + tail, {"sent s1 no"}, {}},
        {"send  s1  00000000-0000-4000-8000-AC37430B112F " + tail, {"sent s1 no"}, {}},
        {"send \xff " + tail, {"sent  no"}, {}},
        {"join j1 " + tail, {"joined j1 no bad-request"}, {}},
        {"advertise " + tail, {"advertising no"}, {}},
        // The id may go on past the start: it can't be echoed.
        {"send " + tail, {}, {"Unknown command: send " + tail.substr(0, 59) + "\u2026"}},
        {"probe " + tail, {}, {"Unknown command: probe " + tail.substr(0, 58) + "\u2026"}},
        {"sendx" + tail, {}, {"Unknown command: sendx" + tail.substr(0, 59) + "\u2026"}},
        {"joinx j1 SG9tZQ== cGFzcw== " + tail, {}, {"Unknown command: joinx"}},
        {"\xff\xfe" + tail, {}, {"Unknown command: \uFFFD\uFFFD" + tail.substr(0, 62) + "\u2026"}},
    };
    for (const auto& c : cases) {
        nearby.runLong(c.start);
        executor.runReady();
        EXPECT_EQ(lines.takeSaid(), c.said) << c.start.substr(0, 20);
        EXPECT_EQ(std::exchange(lines.noted, {}), c.noted) << c.start.substr(0, 20);
    }
    EXPECT_EQ(centralManager, nullptr);
    EXPECT_EQ(peripheralManager, nullptr);
    executor.runUntilIdle();
    EXPECT_TRUE(wifi->calls.empty());
}
