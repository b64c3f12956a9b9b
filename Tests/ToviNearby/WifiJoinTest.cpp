#include "ToviNearby/WifiJoin.hpp"

#include "NearbyFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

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
        WifiJoin join(executor.makeQueue("wifi"), wifi, lines.output());
        join.join("7", "Home", "s3cret");
        EXPECT_TRUE(lines.said.empty()) << c.what; // the work waits for its worker
        executor.runUntilIdle();
        EXPECT_EQ(wifi->calls, c.calls) << c.what;
        EXPECT_EQ(lines.said, c.said) << c.what;
        EXPECT_EQ(lines.noted, c.noted) << c.what;
    }
}

TEST(WifiJoin, JoinAndLeaveRunInTheOrderTheyCame) {
    dispatch::ManualExecutor executor;
    auto wifi = std::make_shared<nearby::testing::FakeWifi>();
    wifi->visible = {"A"};
    nearby::testing::Lines lines;
    WifiJoin join(executor.makeQueue("wifi"), wifi, lines.output());
    join.join("1", "A", "pw");
    join.leave();
    executor.runUntilIdle();
    EXPECT_EQ(wifi->calls, (std::vector<std::string>{"scan A", "visible A pw", "disassociate"}));
    EXPECT_EQ(lines.takeSaid(), (std::vector<std::string>{"joined 1 yes wlan0", "left"}));

    // Without an interface, "leave" still answers.
    wifi->interface.reset();
    join.leave();
    executor.runUntilIdle();
    EXPECT_EQ(lines.said, std::vector<std::string>{"left"});
}
