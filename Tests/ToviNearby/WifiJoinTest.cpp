#include "ToviNearby/WifiJoin.hpp"

#include "FakeBluez.hpp"
#include "NearbyFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Wifi/NetworkManagerWifi.hpp"
#include "PrivateBus.hpp"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::nearby;

namespace {

struct Case {
    const char* what;
    std::function<void(nearby::testing::FakeWifi&)> setUp;
    std::vector<std::string> calls;
    std::vector<std::string> said;
    std::vector<std::string> noted;
};

} // namespace

TEST(WifiJoin, TriesTheVisibleNetworkThenOnceAsHiddenAndEndsWithOneLine) {
    const Case cases[] = {
        {"seen and joined",
         [](auto& wifi) { wifi.visible = {"Home"}; },
         {"scan Home", "visible Home s3cret"},
         {"joined 7 yes wlan0"},
         {}},
        {"not seen: joined as hidden",
         [](auto&) {},
         {"scan Home", "hidden Home s3cret"},
         {"joined 7 yes wlan0"},
         {}},
        {"no Wi-Fi interface", [](auto& wifi) { wifi.interface.reset(); }, {}, {"joined 7 no no-wifi"}, {}},
        {"seen but refused, and refused as hidden",
         [](auto& wifi) {
             wifi.visible = {"Home"};
             wifi.refusals = {{false, "Secrets were required, but not provided"},
                              {true, "The network was not found"}};
         },
         {"scan Home", "visible Home s3cret", "hidden Home s3cret"},
         {"joined 7 no failed"},
         {"Join: Secrets were required, but not provided", "Join: The network was not found"}},
        {"powered off and switched on",
         [](auto& wifi) {
             wifi.powered = false;
             wifi.visible = {"Home"};
         },
         {"power on", "scan Home", "visible Home s3cret"},
         {"joined 7 yes wlan0"},
         {}},
        {"the radio refuses to switch on: the hidden try still runs",
         [](auto& wifi) {
             wifi.powered = false;
             wifi.powerRefusal = "Wireless is disabled by a switch";
             wifi.refusals = {{true, "No network with SSID 'Home' found"}};
         },
         {"power on", "hidden Home s3cret"},
         {"joined 7 no failed"},
         {"Join: Wireless is disabled by a switch", "Join: No network with SSID 'Home' found"}},
        {"a refusal that quotes the password never shows it",
         [](auto& wifi) {
             wifi.refusals = {{true, "psk 's3cret' is invalid"}};
         },
         {"scan Home", "hidden Home s3cret"},
         {"joined 7 no failed"},
         {"Join: psk '***' is invalid"}},
    };
    for (const auto& c : cases) {
        dispatch::ManualExecutor executor;
        auto wifi = std::make_shared<nearby::testing::FakeWifi>();
        c.setUp(*wifi);
        nearby::testing::Lines lines;
        WifiJoin join({executor.makeQueue("join"), wifi}, {executor.makeQueue("leave"), wifi},
                      lines.output());
        join.join("7", "Home", "s3cret");
        EXPECT_TRUE(lines.said.empty()) << c.what; // the work waits for its worker
        executor.runUntilIdle();
        EXPECT_EQ(wifi->calls, c.calls) << c.what;
        EXPECT_EQ(lines.said, c.said) << c.what;
        EXPECT_EQ(lines.noted, c.noted) << c.what;
    }
}

// A leave doesn't wait for the joins before it: it runs on its own lane, and ends them, whether they have
// started or not, so that the last word is the leave's.
TEST(WifiJoin, ALeaveRunsBesideTheJoinsBeforeItAndEndsThem) {
    dispatch::ManualExecutor joining, leaving; // one for each lane, to run one without the other
    auto joinWifi = std::make_shared<nearby::testing::FakeWifi>();
    auto leaveWifi = std::make_shared<nearby::testing::FakeWifi>();
    joinWifi->visible = {"A"};
    nearby::testing::Lines lines;
    WifiJoin join({joining.makeQueue("join"), joinWifi}, {leaving.makeQueue("leave"), leaveWifi},
                  lines.output());

    // A join still waiting when the leave comes: the leave answers while the join's lane is held, and the
    // join then ends without trying.
    join.join("1", "A", "pw");
    join.leave();
    join.join("2", "A", "pw"); // after the leave: not ended by it
    leaving.runReady();
    EXPECT_EQ(leaveWifi->calls, std::vector<std::string>{"disassociate"});
    EXPECT_EQ(lines.takeSaid(), std::vector<std::string>{"left"});
    joining.runReady();
    EXPECT_EQ(joinWifi->calls, (std::vector<std::string>{"scan A", "visible A pw"}));
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"joined 1 no failed", "joined 2 yes wlan0"}));

    // A leave while a join associates: the join gives up, without a refusal to note or a hidden try.
    joinWifi->calls.clear();
    joinWifi->whileAssociating = [&] { join.leave(); };
    join.join("3", "A", "pw");
    joining.runReady();
    leaving.runReady();
    EXPECT_EQ(joinWifi->calls, (std::vector<std::string>{"scan A", "visible A pw"}));
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"joined 3 no failed", "left"}));
    EXPECT_TRUE(lines.noted.empty());

    // Without an interface, "leave" still answers.
    leaveWifi->interface.reset();
    join.leave();
    leaving.runReady();
    EXPECT_EQ(lines.said, std::vector<std::string>{"left"});
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct WaitCase {
    const char* what;
    std::vector<nlohmann::json> setUp; // commands to the stand-in
    std::vector<bool> tries;           // "hidden" of each activation asked for
    std::vector<std::string> noted;
    milliseconds endsAt; // virtual time of the one "joined" line
    int deactivations;   // tries given up on
};

} // namespace

// WifiJoin over NetworkManagerWifi, against the stand-in for NetworkManager on a private bus. The waits run
// on the executor's manual clock, which each pause moves on by all it was allowed: a wait that nothing on the
// bus ends lasts exactly its limit in virtual time, and no real time has to pass for it.
TEST(WifiJoinOverNetworkManager, AWaitThatNeverEndsGivesUpAtItsLimitWithOneFailedLine) {
    const wifi::NetworkManagerWifi::Limits limits{
        .call = seconds(10), .powerOn = seconds(3), .scan = seconds(15), .activate = seconds(60)};
    const nlohmann::json home = {{"op", "networks"}, {"ssids", {"Home"}}};
    const nlohmann::json refuseAtOnce = {
        {"op", "activation"}, {"mode", "fail"}, {"reason", 53}, {"now", true}};
    const nlohmann::json hold = {{"op", "activation"}, {"mode", "hold"}};
    const std::string notFound = "Join: The Wi-Fi network could not be found";
    const std::string tooLong = "Join: The connection took too long to come up";
    const WaitCase cases[] = {
        {"seen, and refused at once both times: no time passes",
         {home, refuseAtOnce},
         {false, true},
         {notFound, notFound},
         milliseconds(0),
         0},
        {"the scan never finishes: not seen, then refused as hidden",
         {home, {{"op", "scan"}, {"mode", "hold"}}, refuseAtOnce},
         {true},
         {notFound},
         limits.scan,
         0},
        {"not seen, and the hidden try never comes up nor fails",
         {hold},
         {true},
         {tooLong},
         limits.activate,
         1},
        {"seen, and neither try comes up",
         {home, hold},
         {false, true},
         {tooLong, tooLong},
         2 * limits.activate,
         2},
        {"the radio never comes on: only the hidden try, refused",
         {{{"op", "enabled"}, {"value", false}, {"stuck", true}}, refuseAtOnce},
         {true},
         {"Join: Wi-Fi did not switch on", notFound},
         limits.powerOn,
         0},
    };
    for (const auto& c : cases) {
        tovi::testing::PrivateBus bus;
        tovi::testing::FakeBluez networkManager(bus.address(),
                                                tovi::testing::FakeBluez::networkManagerScript());
        for (const auto& command : c.setUp) {
            networkManager.command(command);
        }
        dispatch::ManualExecutor executor;
        auto& clock = executor.clock();
        auto wifi = std::make_shared<wifi::NetworkManagerWifi>(
            limits, bus.address(), clock, [&clock](int, short, milliseconds most) { clock.advance(most); });
        std::vector<std::string> said, noted;
        std::vector<milliseconds> saidAt;
        const Output output{[&](std::string_view line) {
                                said.emplace_back(line);
                                saidAt.push_back(std::chrono::duration_cast<milliseconds>(
                                    std::chrono::nanoseconds(clock.now())));
                            },
                            [&](std::string_view line) { said.emplace_back(line); },
                            [&](std::string_view line) { noted.emplace_back(line); },
                            [] { return std::size_t{0}; }};
        WifiJoin join({executor.makeQueue("join"), wifi}, {executor.makeQueue("leave"), wifi}, output);
        join.join("1", "Home", "pw");
        executor.runUntilIdle();

        EXPECT_EQ(said, std::vector<std::string>{"joined 1 no failed"}) << c.what;
        EXPECT_EQ(saidAt, std::vector<milliseconds>{c.endsAt}) << c.what;
        EXPECT_EQ(noted, c.noted) << c.what;

        // Every event of the join is in before the answer to a command that follows it.
        networkManager.command({{"op", "networks"}, {"ssids", {"Home"}}});
        std::vector<bool> tries;
        while (networkManager.has("add-and-activate")) {
            tries.push_back(
                networkManager.waitFor("add-and-activate")["settings"]["802-11-wireless"]["hidden"]);
        }
        EXPECT_EQ(tries, c.tries) << c.what;
        int deactivations = 0;
        for (; networkManager.has("deactivate"); ++deactivations) {
            networkManager.waitFor("deactivate");
        }
        EXPECT_EQ(deactivations, c.deactivations) << c.what;
    }
}

// A leave while the join waits for its connection ends that wait there and then, on the manual clock, and
// takes the connection down, so it can't come up behind the leave.
TEST(WifiJoinOverNetworkManager, ALeaveEndsTheJoinsWaitAtOnceAndTakesItsConnectionDown) {
    tovi::testing::PrivateBus bus;
    tovi::testing::FakeBluez networkManager(bus.address(), tovi::testing::FakeBluez::networkManagerScript());
    networkManager.command({{"op", "networks"}, {"ssids", {"Home"}}});
    networkManager.command({{"op", "activation"}, {"mode", "hold"}});
    dispatch::ManualExecutor executor;
    auto& clock = executor.clock();
    std::function<void()> atFiveSeconds;
    const auto pause = [&](int, short, milliseconds most) {
        clock.advance(most);
        if (atFiveSeconds && clock.now() >= std::chrono::nanoseconds(seconds(5)).count()) {
            std::exchange(atFiveSeconds, {})();
        }
    };
    const wifi::NetworkManagerWifi::Limits limits;
    std::vector<std::string> said, noted;
    std::vector<milliseconds> saidAt;
    const Output output{
        [&](std::string_view line) {
            said.emplace_back(line);
            saidAt.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(clock.now())));
        },
        [&](std::string_view line) { said.emplace_back(line); },
        [&](std::string_view line) { noted.emplace_back(line); }, [] { return std::size_t{0}; }};
    WifiJoin join({executor.makeQueue("join"),
                   std::make_shared<wifi::NetworkManagerWifi>(limits, bus.address(), clock, pause)},
                  {executor.makeQueue("leave"),
                   std::make_shared<wifi::NetworkManagerWifi>(limits, bus.address(), clock, pause)},
                  output);
    atFiveSeconds = [&] { join.leave(); };
    join.join("1", "Home", "pw");
    executor.runUntilIdle();

    EXPECT_EQ(said, (std::vector<std::string>{"joined 1 no failed", "left"}));
    EXPECT_EQ(saidAt, (std::vector<milliseconds>{seconds(5), seconds(5)}));
    EXPECT_TRUE(noted.empty());
    networkManager.command({{"op", "networks"}, {"ssids", {"Home"}}}); // every event of the join is in
    networkManager.waitFor("add-and-activate");
    EXPECT_FALSE(networkManager.has("add-and-activate")); // no second try as a hidden network
    networkManager.waitFor("deactivate");
    networkManager.waitFor("disconnect");
}
