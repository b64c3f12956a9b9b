#include "FakeBluez.hpp"
#include "Platform/Bluetooth/BluezMirror.hpp"
#include "PrivateBus.hpp"
#include "Subprocess.hpp"
#include "ToviNearby/Nearby.hpp"
#include "ToviNearby/Protocol.hpp"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <thread>

using namespace tovi;
using tovi::testing::FakeBluez;
using tovi::testing::Subprocess;

namespace {

const std::string phonePath = "/org/bluez/hci0/dev_AC_37_43_0B_11_2F";
const std::string phone = "00000000-0000-4000-8000-AC37430B112F";
const std::string serviceUuid = "9d7a0001-51c3-4a8e-b2f4-746f76690001";
const std::string tokenUuid = "9d7a0002-51c3-4a8e-b2f4-746f76690001";
const std::string inboxUuid = "9d7a0003-51c3-4a8e-b2f4-746f76690001";

std::string base64Of(std::string_view text) {
    return nearby::base64(nearby::Bytes(text.begin(), text.end()));
}

// ToviNearby on a private bus that stands for the system bus, with the stand-ins the test starts on it.
class NearbyProgram : public ::testing::Test {
protected:
    void startBluez(bool powered = true) {
        bluez = std::make_unique<FakeBluez>(bus.address());
        bluez->addAdapter(powered);
    }
    void startNetworkManager() {
        networkManager = std::make_unique<FakeBluez>(bus.address(), FakeBluez::networkManagerScript());
    }
    void startProgram() {
        Subprocess::Options options;
        // AddressSanitizer's quarantine would hold on to what the program frees, and count in its memory.
        options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                               {"ASAN_OPTIONS", "quarantine_size_mb=0"}};
        program = std::make_unique<Subprocess>(tovi::testing::programPath("ToviNearby"), options);
    }
    void say(const std::string& line) { program->write(line + "\n"); }
    std::string reply() { return program->readOutputLine().value_or("<end of output>"); }
    std::string note() { return program->readErrorLine().value_or("<end of notes>"); }

    void addPhone(const nlohmann::json& more = nlohmann::json::object()) {
        nlohmann::json props = {{"Address", "AC:37:43:0B:11:2F"}};
        props.update(more);
        bluez->command({{"op", "device"}, {"path", phonePath}, {"props", props}});
    }

    tovi::testing::PrivateBus bus;
    std::unique_ptr<FakeBluez> bluez;
    std::unique_ptr<FakeBluez> networkManager;
    std::unique_ptr<Subprocess> program;
};

} // namespace

TEST_F(NearbyProgram, ProbesAPoweredAdapterASwitchedOffOneAndNone) {
    startBluez();
    startNetworkManager();
    startProgram();
    say("probe");
    say("probe");
    EXPECT_EQ(reply(), "probe bluetooth=on advertise=yes scan=yes join=yes");
    EXPECT_EQ(reply(), "probe bluetooth=on advertise=yes scan=yes join=yes");

    bluez->command({{"op", "set"},
                    {"path", "/org/bluez/hci0"},
                    {"interface", "org.bluez.Adapter1"},
                    {"props", {{"Powered", false}}}});
    // The power-off reaches the program by the bus, the probe by its input: probe until the first has come.
    std::string line;
    for (int tries = 0; tries == 0 || (tries < 100 && line.find("bluetooth=on") != std::string::npos);
         ++tries) {
        say("probe");
        line = reply();
    }
    EXPECT_EQ(line, "probe bluetooth=off advertise=unknown scan=unknown join=yes");

    // org.bluez and NetworkManager go away; that too reaches the program by the bus.
    bluez.reset();
    networkManager.reset();
    for (int tries = 0; tries == 0 || (tries < 100 && line.find("bluetooth=off") != std::string::npos);
         ++tries) {
        say("probe");
        line = reply();
    }
    EXPECT_EQ(line, "probe bluetooth=missing advertise=no scan=no join=no");
}

TEST_F(NearbyProgram, WithoutBluezTheFirstProbeSaysMissing) {
    startProgram();
    say("probe");
    EXPECT_EQ(reply(), "probe bluetooth=missing advertise=no scan=no join=no");
    say("allow-bluetooth");
    EXPECT_EQ(reply(), "allowed bluetooth yes");
}

// Input is held to a line's limit: a longer line is answered from its start, never held whole nor left
// unanswered, and one of the limit's length runs.
TEST_F(NearbyProgram, ALineOverTheLimitIsAnsweredFromItsStart) {
    startProgram();
    const std::string atLimit(nearby::inputLineLimit - 5, 'y');
    const std::string over(2 * nearby::inputLineLimit, 'x');
    say("send " + atLimit);
    say("send s1 " + over);
    say("join j1 " + over);
    say("probe " + over);
    say("send a");
    EXPECT_EQ(reply(), "sent " + atLimit + " no");
    EXPECT_EQ(reply(), "sent s1 no");
    EXPECT_EQ(reply(), "joined j1 no bad-request");
    EXPECT_EQ(reply(), "sent a no");
    EXPECT_EQ(note(), "Unknown command: probe " + over.substr(0, 58) + "\u2026");
}

TEST_F(NearbyProgram, AdvertisesTheServiceReportsInboxWritesAndAnswersTokenReads) {
    startBluez();
    addPhone();
    startProgram();
    say("advertise 0a0b0c");
    // bluetoothd read the application's objects before it answered.
    const auto application = bluez->waitFor("application");
    ASSERT_EQ(application["services"].size(), 1u);
    EXPECT_EQ(application["services"][0]["uuid"], serviceUuid);
    EXPECT_EQ(application["services"][0]["primary"], true);
    ASSERT_EQ(application["characteristics"].size(), 2u);
    EXPECT_EQ(application["characteristics"][0]["uuid"], tokenUuid);
    EXPECT_EQ(application["characteristics"][0]["flags"], nlohmann::json({"read"}));
    EXPECT_EQ(application["characteristics"][1]["uuid"], inboxUuid);
    EXPECT_EQ(application["characteristics"][1]["flags"], nlohmann::json({"write"}));
    const auto advertisement = bluez->waitFor("advertisement");
    EXPECT_EQ(advertisement["props"]["ServiceUUIDs"], nlohmann::json({serviceUuid}));
    EXPECT_EQ(advertisement["props"]["Type"], "peripheral");
    EXPECT_EQ(reply(), "advertising yes");

    const struct {
        int offset;
        std::string event;
        std::string value;
    } reads[] = {{0, "read", "0a0b0c"},
                 {2, "read", "0c"},
                 {3, "read", ""},
                 {4, "read-error", "org.bluez.Error.InvalidOffset"}};
    for (const auto& read : reads) {
        bluez->command({{"op", "read"}, {"offset", read.offset}, {"device", phonePath}});
        const auto answer = bluez->waitFor(read.event);
        EXPECT_EQ(answer.contains("value") ? answer["value"] : answer["name"], read.value) << read.offset;
    }

    bluez->command({{"op", "writes-batch"},
                    {"device", phonePath},
                    {"items", nlohmann::json::array({nlohmann::json::array({inboxUuid, "6869"}),
                                                     nlohmann::json::array({inboxUuid, ""})})}});
    EXPECT_EQ(reply(), "received " + phone + " aGk=");
    EXPECT_EQ(reply(), "received " + phone + " ");
    EXPECT_EQ(bluez->waitFor("write-answer")["ok"], true);

    // "off": no line; the token can't be read any more, the inbox is still heard.
    say("advertise off");
    bluez->waitFor("unregistered");
    bluez->command({{"op", "read"}, {"offset", 0}});
    EXPECT_EQ(bluez->waitFor("read-error")["name"], "org.bluez.Error.NotPermitted");

    // A power cycle with a token set registers again, once, and says so unasked.
    say("advertise ff");
    EXPECT_EQ(reply(), "advertising yes");
    for (bool powered : {false, true}) {
        bluez->command({{"op", "set"},
                        {"path", "/org/bluez/hci0"},
                        {"interface", "org.bluez.Adapter1"},
                        {"props", {{"Powered", powered}}}});
    }
    bluez->waitFor("application");
    EXPECT_EQ(reply(), "advertising yes");
    bluez->command({{"op", "read"}, {"offset", 0}});
    EXPECT_EQ(bluez->waitFor("read")["value"], "ff");

    // A refused advertisement: the reason as a note, then "advertising no".
    bluez->command({{"op", "refuse"},
                    {"what", "advertisement"},
                    {"error", "org.bluez.Error.Failed"},
                    {"message", "Maximum advertisements reached"}});
    say("advertise 01");
    EXPECT_EQ(note(), "Advertising: Maximum advertisements reached");
    EXPECT_EQ(reply(), "advertising no");
}

// bluetoothd refusing the service: no advertising, the refusal in its own words, and the next "advertise"
// registers the service again, so that phones can read the token.
TEST_F(NearbyProgram, ARefusedServiceIsSaidAndRegisteredAgainByTheNextAdvertise) {
    startBluez();
    bluez->command({{"op", "refuse"},
                    {"what", "application"},
                    {"error", "org.bluez.Error.Failed"},
                    {"message", "Failed to register application"}});
    startProgram();
    say("advertise 01");
    bluez->waitFor("application");
    EXPECT_EQ(note(), "Advertising: Failed to register application");
    EXPECT_EQ(reply(), "advertising no");

    say("advertise 02");
    bluez->waitFor("application");
    EXPECT_EQ(reply(), "advertising yes");
    bluez->command({{"op", "read"}, {"offset", 0}});
    EXPECT_EQ(bluez->waitFor("read")["value"], "02");
}

// While the system bus refuses us bluetoothd, every "advertise" ("off" included) and "allow-bluetooth" is
// answered "no", in the order of the commands, also those that came before bluetoothd first answered.
TEST_F(NearbyProgram, WhileTheBusRefusesBluezAdvertiseAndAllowBluetoothAnswerNo) {
    startBluez();
    bluez->command({{"op", "deny"}});
    startProgram();
    say("advertise 01");
    say("advertise off");
    say("allow-bluetooth");
    say("advertise 02");
    say("probe");
    EXPECT_EQ(reply(), "advertising no");
    EXPECT_EQ(reply(), "advertising no");
    EXPECT_EQ(reply(), "allowed bluetooth no");
    EXPECT_EQ(reply(), "advertising no");
    EXPECT_EQ(reply(), "probe bluetooth=not-allowed advertise=unknown scan=unknown join=no");
    EXPECT_FALSE(bluez->has("application"));
}

// Two tokens in a row each bring their own "advertising yes", also when the second comes before bluetoothd
// has answered for the first.
TEST_F(NearbyProgram, EachAdvertiseIsAnsweredOnItsOwn) {
    startBluez();
    startProgram();
    say("allow-bluetooth"); // answered once bluetoothd has
    EXPECT_EQ(reply(), "allowed bluetooth yes");
    say("advertise 01");
    say("advertise 02");
    EXPECT_EQ(reply(), "advertising yes");
    EXPECT_EQ(reply(), "advertising yes");
    bluez->command({{"op", "read"}, {"offset", 0}});
    EXPECT_EQ(bluez->waitFor("read")["value"], "02");
}

// A phone that floods the inbox while the main application reads nothing: past the backlog its writes are
// refused for now, to be written again, and every write that was taken has its line, in order.
TEST_F(NearbyProgram, AnInboxFloodWithOutputUnreadIsRefusedForNowAndLosesNoWriteTaken) {
    startBluez();
    startProgram();
    say("advertise 01");
    EXPECT_EQ(reply(), "advertising yes");
    constexpr int count = 16'000; // about 11.5 MB of lines, were they all taken
    bluez->command({{"op", "flood"}, {"device", phonePath}, {"count", count}, {"size", 512}});
    const auto flood = bluez->waitFor("flood", std::chrono::seconds(120));
    const int taken = flood["ok"];
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, count);
    EXPECT_EQ(flood["refused"], nlohmann::json({{"org.bluez.Error.InProgress", count - taken}}));

    std::int64_t last = -1;
    for (int i = 0; i < taken; ++i) {
        const std::string line = reply();
        const std::string start = "received " + phone + " ";
        ASSERT_EQ(line.rfind(start, 0), 0u) << line;
        const auto value = nearby::fromBase64(line.substr(start.size()));
        ASSERT_TRUE(value && value->size() == 512) << line;
        const std::int64_t number = (*value)[0] << 24 | (*value)[1] << 16 | (*value)[2] << 8 | (*value)[3];
        EXPECT_GT(number, last);
        last = number;
    }
    // Drained: the phone's next write is taken.
    bluez->command({{"op", "write"}, {"device", phonePath}, {"value", "6869"}});
    EXPECT_EQ(bluez->waitFor("write-answer")["ok"], true);
    EXPECT_EQ(reply(), "received " + phone + " aGk=");
}

TEST_F(NearbyProgram, ScanningReportsServiceDataAsBluezAddsAndUpdatesDevices) {
    startBluez();
    startProgram();
    say("scan on");
    const auto filter = bluez->waitFor("discovery-filter");
    EXPECT_EQ(filter["filter"]["Transport"], "le");
    EXPECT_EQ(filter["filter"]["DuplicateData"], true);
    bluez->waitFor("discovery");

    addPhone({{"RSSI", -61}, {"ServiceData", {{serviceUuid, "0aff"}}}});
    EXPECT_EQ(reply(), "seen " + phone + " 0aff -61");
    bluez->command(
        {{"op", "set"}, {"path", phonePath}, {"interface", "org.bluez.Device1"}, {"props", {{"RSSI", -59}}}});
    EXPECT_EQ(reply(), "seen " + phone + " 0aff -59");
    // Another service's data, or none, gives no line: the next line is the phone's again.
    bluez->command({{"op", "device"},
                    {"path", "/org/bluez/hci0/dev_00_00_00_00_00_AA"},
                    {"props",
                     {{"Address", "00:00:00:00:00:AA"},
                      {"RSSI", -40},
                      {"ServiceData", {{"0000feaa-0000-1000-8000-00805f9b34fb", "01"}}}}}});
    bluez->command({{"op", "device"},
                    {"path", "/org/bluez/hci0/dev_00_00_00_00_00_BB"},
                    {"props", {{"Address", "00:00:00:00:00:BB"}, {"RSSI", -40}}}});
    bluez->command({{"op", "set"},
                    {"path", phonePath},
                    {"interface", "org.bluez.Device1"},
                    {"props", {{"ServiceData", {{serviceUuid, "01"}}}}}});
    EXPECT_EQ(reply(), "seen " + phone + " 01 -59");
    say("scan off");
    EXPECT_EQ(bluez->waitFor("discovery")["on"], false);
}

TEST_F(NearbyProgram, SendsConnectDiscoverAndWriteAndAreAnsweredInOrder) {
    startBluez();
    addPhone();
    bluez->command(
        {{"op", "gatt"}, {"device", phonePath}, {"service", serviceUuid}, {"characteristics", {inboxUuid}}});
    startProgram();
    say("probe"); // makes the managers
    EXPECT_EQ(reply().substr(0, 18), "probe bluetooth=on");

    // Two sends wait for one connection: bluetoothd is asked to connect once.
    bluez->command({{"op", "connect"}, {"path", phonePath}, {"mode", "hang"}});
    say("send s1 " + phone + " " + base64Of("hi"));
    say("send s2 " + phone + " " + base64Of("there"));
    EXPECT_EQ(bluez->waitFor("connect")["path"], phonePath);
    bluez->command({{"op", "answer-connects"}});
    const auto first = bluez->waitFor("remote-write");
    EXPECT_EQ(first["value"], "6869");
    EXPECT_EQ(first["options"]["type"], "request");
    EXPECT_EQ(bluez->waitFor("remote-write")["value"], "7468657265");
    EXPECT_EQ(reply(), "sent s1 yes");
    EXPECT_EQ(reply(), "sent s2 yes");
    EXPECT_FALSE(bluez->has("connect"));

    bluez->command({{"op", "writes"}, {"mode", "fail"}});
    say("send s3 " + phone + " " + base64Of("x"));
    EXPECT_EQ(reply(), "sent s3 no");

    // Writes held by the phone, then the link drops: both are answered no, in order, and once.
    bluez->command({{"op", "writes"}, {"mode", "hold"}});
    say("send s4 " + phone + " " + base64Of("a"));
    say("send s5 " + phone + " " + base64Of("b"));
    bluez->waitFor("remote-write");
    bluez->waitFor("remote-write");
    bluez->command({{"op", "set"},
                    {"path", phonePath},
                    {"interface", "org.bluez.Device1"},
                    {"props", {{"Connected", false}, {"ServicesResolved", false}}}});
    EXPECT_EQ(reply(), "sent s4 no");
    EXPECT_EQ(reply(), "sent s5 no");
    bluez->command({{"op", "release"}});

    // A peer that can't be connected.
    bluez->command({{"op", "writes"}, {"mode", "ok"}});
    bluez->command({{"op", "connect"}, {"path", phonePath}, {"mode", "fail"}});
    say("send s6 " + phone + " " + base64Of("c"));
    EXPECT_EQ(reply(), "sent s6 no");
    say("send s7 00000000-0000-4000-8000-000000000001 " + base64Of("d"));
    EXPECT_EQ(reply(), "sent s7 no");
}

namespace {

// Every process's command line on this machine, each argument as it is.
std::string allCommandLines() {
    std::string all;
    DIR* proc = ::opendir("/proc");
    while (auto* entry = proc ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        all.append(std::istreambuf_iterator<char>(file), {});
        all += '\n';
    }
    if (proc) {
        ::closedir(proc);
    }
    return all;
}

} // namespace

TEST_F(NearbyProgram, JoinsWithAVolatileConnectionAndThePasswordOnNoCommandLine) {
    startNetworkManager();
    networkManager->command({{"op", "networks"}, {"ssids", {"Home"}}});
    networkManager->command({{"op", "activation"}, {"mode", "hold"}});
    startProgram();
    const std::string password = "correct horse 7f3a";
    say("join j1 " + base64Of("Home") + " " + base64Of(password));
    networkManager->waitFor("scan");
    const auto added = networkManager->waitFor("add-and-activate");
    EXPECT_EQ(added["options"]["persist"], "volatile");
    EXPECT_EQ(added["settings"]["802-11-wireless"]["ssid"], "Home");
    EXPECT_EQ(added["settings"]["802-11-wireless"]["hidden"], false);
    EXPECT_EQ(added["settings"]["802-11-wireless-security"]["psk"], password);
    EXPECT_EQ(added["device"], "/org/freedesktop/NetworkManager/Devices/2");
    // The join is under way: the password is on no process's command line.
    EXPECT_EQ(allCommandLines().find(password), std::string::npos);
    networkManager->command({{"op", "finish"}});
    EXPECT_EQ(reply(), "joined j1 yes wlan0");

    // Not seen by the scan: tried as a hidden network.
    networkManager->command({{"op", "activation"}, {"mode", "ok"}});
    say("join j2 " + base64Of("Attic") + " " + base64Of("pw"));
    EXPECT_EQ(networkManager->waitFor("add-and-activate")["settings"]["802-11-wireless"]["hidden"], true);
    EXPECT_EQ(reply(), "joined j2 yes wlan0");

    // Refused twice (seen, then as hidden): both reasons are noted, then one "failed".
    networkManager->command({{"op", "activation"}, {"mode", "fail"}, {"reason", 7}});
    say("join j3 " + base64Of("Home") + " " + base64Of("wrong"));
    EXPECT_EQ(reply(), "joined j3 no failed");
    EXPECT_EQ(note(), "Join: Secrets were required, but not provided");
    EXPECT_EQ(note(), "Join: Secrets were required, but not provided");

    say("leave");
    EXPECT_EQ(reply(), "left");
    networkManager->waitFor("disconnect");

    networkManager->command({{"op", "wifi"}, {"present", false}});
    say("join j4 " + base64Of("Home") + " " + base64Of("pw"));
    EXPECT_EQ(reply(), "joined j4 no no-wifi");
}

// NetworkManager's refusal may quote the password in any form; a note says what it refused and its error's
// name, never its words.
TEST_F(NearbyProgram, ThePasswordIsInNoNoteWhateverFormNetworkManagerQuotesItIn) {
    startNetworkManager();
    networkManager->command({{"op", "networks"}, {"ssids", {"Home"}}});
    networkManager->command({{"op", "activation"},
                             {"mode", "refuse"},
                             {"error", "org.freedesktop.NetworkManager.Settings.InvalidConnection"},
                             {"message", "psk {psk}, {base64}, {upper} or {cut} is invalid"}});
    startProgram();
    const std::string password = "correct horse 7f3a";
    say("join j1 " + base64Of("Home") + " " + base64Of(password));
    EXPECT_EQ(reply(), "joined j1 no failed");
    const std::string refused = "Join: NetworkManager refused the connection "
                                "(org.freedesktop.NetworkManager.Settings.InvalidConnection)";
    EXPECT_EQ(note(), refused);
    EXPECT_EQ(note(), refused); // seen, then as a hidden network
}

// An id holding a line end is no text to echo: the command is refused without it, and the join doesn't run.
// A line meant as a join but mangled (tabs for blanks, a misspelt command in a line over the limit) is
// noted without anything after its "join", where the password stands.
TEST_F(NearbyProgram, NoReplyCarriesALineEndAndNoNoteCarriesThePassword) {
    startNetworkManager();
    networkManager->command({{"op", "networks"}, {"ssids", {"Home"}}});
    startProgram();
    const std::string password = base64Of("correct horse 7f3a");
    say("send x\rz " + phone + " " + base64Of("hi"));
    say("join x\rz " + base64Of("Home") + " " + password);
    say("join x\u2028z " + base64Of("Home") + " " + password);
    say("join\tj1\t" + base64Of("Home") + "\t" + password);
    say("joinx j1 " + base64Of("Home") + " " + password + " " + std::string(2 * nearby::inputLineLimit, 'x'));
    say("join j2 " + base64Of("Home") + " " + base64Of("pw"));
    EXPECT_EQ(reply(), "sent  no");
    EXPECT_EQ(reply(), "joined  no bad-request");
    EXPECT_EQ(reply(), "joined  no bad-request");
    // What NetworkManager is asked first is the last join's.
    EXPECT_EQ(networkManager->waitFor("add-and-activate")["settings"]["802-11-wireless-security"]["psk"],
              "pw");
    EXPECT_EQ(reply(), "joined j2 yes wlan0");
    EXPECT_EQ(note(), "Unknown command: join");
    EXPECT_EQ(note(), "Unknown command: joinx");
}

// A NetworkManager that never answers holds up no probe beyond its second, and the replies of the lines
// after a probe come after it.
TEST_F(NearbyProgram, AProbeWaitsNoLongerThanASecondForAHungNetworkManagerAndLaterRepliesFollowIt) {
    startBluez();
    startNetworkManager();
    networkManager->command({{"op", "hang"}, {"methods", {"GetDevices"}}});
    startProgram();
    for (int i = 0; i < 8; ++i) {
        say("probe");
        say("send s" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(reply(), "probe bluetooth=on advertise=yes scan=yes join=no");
        EXPECT_EQ(reply(), "sent s" + std::to_string(i) + " no");
    }
}

// "leave" doesn't wait behind a join that waits for its network: it answers at once and ends the join,
// whose connection is taken down.
TEST_F(NearbyProgram, ALeaveDuringAJoinAnswersAtOnceAndEndsTheJoin) {
    startNetworkManager();
    networkManager->command({{"op", "networks"}, {"ssids", {"Home"}}});
    networkManager->command({{"op", "activation"}, {"mode", "hold"}});
    startProgram();
    say("join j1 " + base64Of("Home") + " " + base64Of("pw"));
    networkManager->waitFor("add-and-activate");
    say("leave");
    networkManager->waitFor("disconnect"); // the leave's, while the join still waits
    std::set<std::string> replies{reply(), reply()};
    EXPECT_EQ(replies, (std::set<std::string>{"left", "joined j1 no failed"}));
    networkManager->waitFor("deactivate");
}

// Standard input is read on the main thread's loop, and every other thread has a name of its own.
TEST_F(NearbyProgram, OnlyTheMainThreadGoesByTheProgramsName) {
    startBluez();
    startNetworkManager();
    startProgram();
    say("probe");
    EXPECT_EQ(reply(), "probe bluetooth=on advertise=yes scan=yes join=yes");
    const auto names = program->threadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ToviNearby"), 1) << ::testing::PrintToString(names);
}

TEST_F(NearbyProgram, EndOfInputEndsAtOnceWithNothingMoreWritten) {
    startBluez();
    startProgram();
    say("probe");
    say("send a " + phone + " " + base64Of("x"));
    program->closeStandardInput();
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(program->readAllOutput(), "");
}

// bluetoothd is a peer like any other: devices that came and went leave room, and what nobody reads
// (ManufacturerData) is not kept.
TEST_F(NearbyProgram, APhoneIsSeenAndSentToAfterThousandsOfDevicesCameAndWent) {
    startBluez();
    bluez->command(
        {{"op", "gatt"}, {"device", phonePath}, {"service", serviceUuid}, {"characteristics", {inboxUuid}}});
    startProgram();
    say("scan on");
    bluez->waitFor("discovery");
    bluez->command({{"op", "crowd"}, {"count", 5000}});
    addPhone({{"RSSI", -50}, {"ServiceData", {{serviceUuid, "01"}}}});
    EXPECT_EQ(reply(), "seen " + phone + " 01 -50");
    say("send s1 " + phone + " " + base64Of("hi"));
    EXPECT_EQ(bluez->waitFor("remote-write")["value"], "6869");
    EXPECT_EQ(reply(), "sent s1 yes");
}

// A phone that bluetoothd announced while thousands of other devices filled what is kept of its objects is
// seen once room frees, as soon as it advertises again.
TEST_F(NearbyProgram, APhoneAnnouncedWhileTheDevicesFilledTheMirrorIsSeenOnceRoomFrees) {
    startBluez();
    startProgram();
    say("scan on");
    bluez->waitFor("discovery");
    bluez->command({{"op", "crowd"}, {"count", bluetooth::BluezMirror::maximumObjects}, {"keep", true}});
    addPhone({{"RSSI", -50}, {"ServiceData", {{serviceUuid, "01"}}}});
    for (int index = 0; index < 10; ++index) {
        bluez->command({{"op", "remove"}, {"path", "/org/bluez/hci0/crowd_" + std::to_string(index)}});
    }
    bluez->command(
        {{"op", "set"}, {"path", phonePath}, {"interface", "org.bluez.Device1"}, {"props", {{"RSSI", -49}}}});
    EXPECT_EQ(reply(), "seen " + phone + " 01 -49");
}

TEST_F(NearbyProgram, DevicesCarryingDataThatNobodyReadsCostNoMemory) {
    startBluez();
    startProgram();
    say("scan on");
    bluez->waitFor("discovery");
    // Twelve devices hold twice the bound; more only slow the sanitizer build, whose allocator copies
    // every growing message buffer: there, on a busy machine, their 192 MiB take minutes to pass.
    const auto patience = std::chrono::seconds(300);
    bluez->command({{"op", "crowd"},
                    {"count", 12},
                    {"keep", true},
                    {"props", {{"ManufacturerData", {{"76", 16 << 20}}}}}},
                   patience);
    addPhone({{"RSSI", -50}, {"ServiceData", {{serviceUuid, "01"}}}});
    EXPECT_EQ(program->readOutputLine(patience).value_or("<end of output>"), "seen " + phone + " 01 -50");
    EXPECT_LT(program->peakMemory(), 96u << 20);
}

// A million lines while standard output goes unread for a while: the program holds its input back rather
// than keep all their replies, and once the reader comes back every reply comes, once and in order.
TEST_F(NearbyProgram, AFloodOfLinesWithOutputUnreadCostsBoundedMemoryAndLosesNoReply) {
    startProgram();
    constexpr int count = 1'000'000;
    std::atomic<int> written = 0;
    std::thread writer([&] {
        std::string chunk;
        for (int line = 0; line < count; ++line) {
            chunk += "send s" + std::to_string(line) + "\n";
            if (chunk.size() > 60'000 || line == count - 1) {
                program->write(chunk);
                chunk.clear();
                written = line + 1;
                written.notify_all();
            }
        }
    });
    // Within what the program takes before it holds back: half the replies' bound.
    const int unread = static_cast<int>(nearby::replyBacklog / 2 / std::string("sent s999999 no\n").size());
    for (int seen; (seen = written) < unread;) {
        written.wait(seen);
    }
    for (int line = 0; line < count; ++line) {
        const std::string expected = "sent s" + std::to_string(line) + " no";
        const std::string got = reply();
        if (got != expected) {
            ADD_FAILURE() << "line " << line << ": " << got << " instead of " << expected;
            break;
        }
    }
    writer.join();
    EXPECT_LT(program->peakMemory(), 64u << 20);
}
