#include "FakeBluez/FakeBluez.hpp"
#include "FakeBluez/PrivateBus.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviHandsFree/Commands.hpp"

#include <atomic>
#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace tovi::handsfree {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeBluez;
using testing::PrivateBus;
using testing::Subprocess;

const std::string phonePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
const std::string budsPath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
const std::string gatewayUuid = "0000111f-0000-1000-8000-00805f9b34fb";

// The program against a stand-in bluetoothd on a private bus, with a phone and a pair of headphones paired.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() { startBluez(); }

    // A stand-in bluetoothd that already has the adapter and the devices when it takes its name.
    void startBluez() {
        bluez.reset();
        bluez = std::make_unique<FakeBluez>(bus.address(), FakeBluez::Name::unowned);
        bluez->addAdapter();
        bluez->command({{"op", "device"},
                        {"path", phonePath},
                        {"props",
                         {{"Address", "AA:BB:CC:DD:EE:01"},
                          {"Name", "Ana’s Pixel"},
                          {"Paired", true},
                          {"Class", 0x5a020c},
                          {"UUIDs", {gatewayUuid}}}}});
        bluez->command({{"op", "device"},
                        {"path", budsPath},
                        {"props",
                         {{"Address", "AA:BB:CC:DD:EE:02"},
                          {"Name", "Buds"},
                          {"Paired", true},
                          {"Connected", true},
                          {"Class", 0x240404}}},
                        {"battery", 80}});
        bluez->command({{"op", "own"}});
    }

    std::unique_ptr<Subprocess> start() {
        Subprocess::Options options;
        // AddressSanitizer's quarantine would hold on to what the program frees, and count in its memory.
        options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                               {"PULSE_SERVER", "unix:" + (directory / "no-pulse").string()},
                               {"ASAN_OPTIONS", "quarantine_size_mb=0"}};
        return std::make_unique<Subprocess>(testing::programPath("ToviHandsFree"), std::move(options));
    }

    // Runs "connect" up to "connected"; the gateway's commands are checked on the way.
    void connect(Subprocess& program) {
        program.write("connect  ana's pixel \n");
        EXPECT_EQ(program.readOutputLine(), "connected");
        std::vector<std::string> commands;
        for (int i = 0; i < 4; ++i) {
            commands.push_back(bluez->waitFor("gateway")["command"]);
        }
        EXPECT_THAT(commands, ElementsAre("AT+BRSF=131", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1"));
        // The gateway's indicators as set-up read them.
        EXPECT_EQ(program.readErrorLine(), "call active 0");
        EXPECT_EQ(program.readErrorLine(), "call setup 0");
        EXPECT_EQ(program.readErrorLine(), "service available 1");
    }

    PrivateBus bus;
    std::unique_ptr<FakeBluez> bluez;
    testing::TemporaryDirectory directory;
};

TEST_F(ProgramTest, ChecksConnectsAndCarriesTheCallCommands) {
    auto program = start();
    program->write("check Ana's Pixel\ncheck Buds\n");
    EXPECT_EQ(program->readOutputLine(),
              "check supported=yes bluetooth=allowed microphone=allowed paired=yes");
    EXPECT_EQ(program->readOutputLine(),
              "check supported=yes bluetooth=allowed microphone=allowed paired=no");
    const auto profile = bluez->waitFor("profile");
    EXPECT_EQ(profile["uuid"], "0000111e-0000-1000-8000-00805f9b34fb");

    connect(*program);
    const auto asked = bluez->waitFor("connect-profile");
    EXPECT_EQ(asked["path"], phonePath);
    EXPECT_EQ(asked["uuid"], gatewayUuid);

    // Call notes for call, call setup and service; signal (4) is no note.
    bluez->command({{"op", "gateway-send"}, {"text", "+CIEV: 2,1"}});
    bluez->command({{"op", "gateway-send"}, {"text", "+CIEV: 4,2"}});
    bluez->command({{"op", "gateway-send"}, {"text", "+CIEV: 1,1"}});
    bluez->command({{"op", "gateway-send"}, {"text", "+CIEV: 3,0"}});
    EXPECT_EQ(program->readErrorLine(), "call setup 1");
    EXPECT_EQ(program->readErrorLine(), "call active 1");
    EXPECT_EQ(program->readErrorLine(), "service available 0");

    program->write("answer\n");
    EXPECT_EQ(bluez->waitFor("gateway")["command"], "ATA");
    program->write("hangup\n");
    EXPECT_EQ(bluez->waitFor("gateway")["command"], "AT+CHUP");
    program->write("connect Ana's Pixel\n"); // already connected: nothing at all
    program->write("disconnect\n");
    bluez->waitFor("gateway-closed");

    // The next connection works as the first did; the phone closing the link is "disconnected".
    connect(*program);
    bluez->command({{"op", "gateway-close"}});
    EXPECT_EQ(program->readOutputLine(), "disconnected");
    program->closeStandardInput();
    EXPECT_EQ(program->readAllOutput(), "");
    EXPECT_EQ(program->wait(), 0);
    EXPECT_FALSE(bluez->has("profile")); // the role was taken once
}

// A reader of standard error that falls behind holds up nothing: with 200,000 reports of the phone's and
// standard error never read, commands are answered, the phone's link carries on and the end of input ends the
// program. The notes that did not fit gave way.
TEST_F(ProgramTest, AStandardErrorThatIsNotReadHoldsUpNothing) {
    auto program = start();
    connect(*program);
    constexpr int reports = 200'000;
    bluez->command({{"op", "gateway-send"}, {"text", "+CIEV: 2,1"}, {"count", reports}});
    program->write("check Ana's Pixel\nanswer\n");
    EXPECT_EQ(program->readOutputLine(),
              "check supported=yes bluetooth=allowed microphone=allowed paired=yes");
    EXPECT_EQ(bluez->waitFor("gateway")["command"], "ATA");
    program->closeStandardInput();
    EXPECT_EQ(program->readAllOutput(), "");
    EXPECT_EQ(program->wait(), 0);

    const auto error = program->readAllError();
    // Each a note of the phone's, some saying how many gave way before them.
    const auto isNote = [](const std::string& line) {
        return line == "call setup 1" ||
               (line.starts_with("call setup 1 (") && line.find(" earlier note") != std::string::npos &&
                line.ends_with(" dropped)"));
    };
    std::size_t notes = 0;
    for (std::size_t at = 0, end; (end = error.find('\n', at)) != std::string::npos; at = end + 1, ++notes) {
        ASSERT_TRUE(isNote(error.substr(at, end - at))) << error.substr(at, end - at);
    }
    EXPECT_GT(notes, 0u);
    EXPECT_LT(notes, static_cast<std::size_t>(reports));
}

TEST_F(ProgramTest, FailedConnectionsSayWhyAndLeaveTheNextOneFree) {
    auto program = start();
    struct Case {
        json setUp;
        std::string line;
        int commands; // what the gateway received before it failed
    };
    for (const auto& [setUp, line, commands] : std::vector<Case>{
             {{{"op", "gateway"}, {"fail_at", "AT+CIND?"}}, "failed connect-" + std::to_string(-EPROTO), 3},
             {{{"op", "gateway"}, {"close_at", "AT+CMER=3,0,0,1"}},
              "failed connect-" + std::to_string(-ECONNRESET),
              4},
             {{{"op", "profile-connect"}, {"path", phonePath}, {"mode", "fail"}},
              "failed connect-" + std::to_string(-EIO),
              0},
         }) {
        bluez->command(setUp);
        program->write("connect Ana's Pixel\n");
        EXPECT_EQ(program->readOutputLine(), line); // and nothing more: the next line is the next answer
        for (int command = 0; command < commands; ++command) {
            bluez->waitFor("gateway");
        }
        bluez->command({{"op", "gateway"}});
        bluez->command({{"op", "profile-connect"}, {"path", phonePath}, {"mode", "ok"}});
    }
    program->write("connect Nobody\n");
    EXPECT_EQ(program->readOutputLine(), "failed not-paired");
    connect(*program);
}

TEST_F(ProgramTest, ARoleHeldByAnotherProgramIsUnsupported) {
    bluez->command({{"op", "other-profile"}, {"held", true}});
    auto program = start();
    program->write("check Ana's Pixel\nconnect Ana's Pixel\n");
    EXPECT_EQ(program->readOutputLine(), "check supported=no bluetooth=allowed microphone=allowed paired=no");
    EXPECT_EQ(program->readOutputLine(), "failed unsupported");
}

// The role comes back with bluetoothd: absent at first, then started; restarted while a phone was connected.
// Each time the role is taken as soon as org.bluez has its new owner, the next "check" says supported and a
// "connect" connects.
TEST_F(ProgramTest, TheRoleComesBackWhenBluetoothdStartsOrStartsAgain) {
    bluez.reset();
    auto program = start();
    program->write("check Ana's Pixel\n");
    EXPECT_EQ(program->readOutputLine(), "check supported=no bluetooth=allowed microphone=allowed paired=no");

    for (const char* how : {"started", "started again"}) {
        SCOPED_TRACE(how);
        startBluez();
        bluez->waitFor("profile");
        program->write("check Ana's Pixel\n");
        EXPECT_EQ(program->readOutputLine(),
                  "check supported=yes bluetooth=allowed microphone=allowed paired=yes");
        connect(*program);
        bluez.reset(); // the phone's link goes with it
        EXPECT_EQ(program->readOutputLine(), "disconnected");
    }
}

TEST_F(ProgramTest, ListsConnectsAndDisconnectsPairedDevices) {
    auto program = start();
    // The next `count` lines: the results, and the lists' objects. A device's change and a reply may cross.
    const auto take = [&](int count) {
        std::pair<std::vector<std::string>, std::vector<json>> lines;
        for (int i = 0; i < count; ++i) {
            const auto line = program->readOutputLine().value_or("");
            if (line.starts_with("bluetooth {")) {
                lines.second.push_back(json::parse(line.substr(std::string("bluetooth ").size())));
            } else {
                lines.first.push_back(line);
            }
        }
        return lines;
    };
    program->write("bluetooth-list\n");
    EXPECT_EQ(take(1).second, std::vector{json::parse(R"({"status":"on","devices":[
        {"address":"AA:BB:CC:DD:EE:01","name":"Ana’s Pixel","kind":"other","connected":false},
        {"address":"AA:BB:CC:DD:EE:02","name":"Buds","kind":"headphones","connected":true,"battery":80}]})")});

    // A connection: its answer and a list after it, and a list for the device's change.
    program->write("bluetooth-connect AA:BB:CC:DD:EE:01\n");
    auto [results, lists] = take(3);
    EXPECT_THAT(results, ElementsAre("bluetooth-result AA:BB:CC:DD:EE:01 yes"));
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists.back()["devices"][0]["connected"], true);

    // A disconnection: its answer, and a list only for the device's change.
    program->write("bluetooth-disconnect AA:BB:CC:DD:EE:02\n");
    std::tie(results, lists) = take(2);
    EXPECT_THAT(results, ElementsAre("bluetooth-result AA:BB:CC:DD:EE:02 yes"));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["devices"][1]["connected"], false);

    // Addresses are compared exactly; a refused connection is answered "no" and listed.
    program->write("bluetooth-connect aa:bb:cc:dd:ee:01\n");
    EXPECT_EQ(program->readOutputLine(), "bluetooth-result aa:bb:cc:dd:ee:01 no");
    bluez->command({{"op", "connect"}, {"path", budsPath}, {"mode", "fail"}});
    program->write("bluetooth-connect AA:BB:CC:DD:EE:02\n");
    std::tie(results, lists) = take(2);
    EXPECT_THAT(results, ElementsAre("bluetooth-result AA:BB:CC:DD:EE:02 no"));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["devices"][1]["connected"], false);

    bluez->command({{"op", "set"},
                    {"path", phonePath},
                    {"interface", "org.bluez.Device1"},
                    {"props", {{"Connected", false}}}});
    EXPECT_EQ(take(1).second.at(0)["devices"][0]["connected"], false);
}

// The lines answered at once come in the order of their commands, also when bluetoothd answers one of them
// later than the next; the end of input waits for them, but not for a connection bluetoothd never answers.
// The headphones' disconnection brings a list of its own, which bluetoothd announces before it answers.
TEST_F(ProgramTest, TheEndOfInputAnswersTheLinesReadInOrderAndEndsWithStatusZero) {
    bluez->command({{"op", "connect"}, {"path", phonePath}, {"mode", "hang"}});
    auto program = start();
    program->write("check Ana's Pixel\nallow-bluetooth\nbluetooth-connect AA:BB:CC:DD:EE:01\nbluetooth-list\n"
                   "frobnicate\nallow-microphone\nbluetooth-disconnect AA:BB:CC:DD:EE:02\n");
    program->closeStandardInput();
    const auto list = [](bool budsConnected) {
        return std::string(
                   R"(bluetooth {"devices":[{"address":"AA:BB:CC:DD:EE:01","connected":false,)"
                   R"("kind":"other","name":"Ana’s Pixel"},{"address":"AA:BB:CC:DD:EE:02","battery":80,)"
                   R"("connected":)") +
               (budsConnected ? "true" : "false") + R"(,"kind":"headphones","name":"Buds"}],"status":"on"})";
    };
    EXPECT_EQ(program->readAllOutput(),
              "check supported=yes bluetooth=allowed microphone=allowed paired=yes\n"
              "allowed bluetooth yes\n" +
                  list(true) + "\nallowed microphone yes\nbluetooth-result AA:BB:CC:DD:EE:02 yes\n" +
                  list(false) + "\n");
    EXPECT_EQ(program->readAllError(), "Unknown command: frobnicate\n");
    EXPECT_EQ(program->wait(), 0);
}

// A phone stays paired while the adapter is off, and connecting to it fails; a system bus that refuses us
// bluetoothd is Bluetooth denied.
TEST_F(ProgramTest, TheCheckLineAndConnectFollowBluetoothsState) {
    struct Case {
        json setUp;
        std::vector<std::string> lines;
    };
    for (const auto& [setUp, lines] : std::vector<Case>{
             {{{"op", "set"},
               {"path", "/org/bluez/hci0"},
               {"interface", "org.bluez.Adapter1"},
               {"props", {{"Powered", false}}}},
              {"check supported=yes bluetooth=allowed microphone=allowed paired=yes", "allowed bluetooth yes",
               R"(bluetooth {"devices":[],"status":"off"})", "failed connect-" + std::to_string(-ENETDOWN)}},
             {{{"op", "deny"}},
              {"check supported=yes bluetooth=denied microphone=allowed paired=no", "allowed bluetooth no",
               R"(bluetooth {"devices":[],"status":"not-allowed"})", "failed not-paired"}},
         }) {
        bluez->command(setUp);
        auto program = start();
        program->write("check Ana's Pixel\nallow-bluetooth\nbluetooth-list\nconnect Ana's Pixel\n");
        for (const auto& line : lines) {
            EXPECT_EQ(program->readOutputLine(), line);
        }
        program->closeStandardInput();
        EXPECT_EQ(program->readAllOutput(), "");
        EXPECT_EQ(program->wait(), 0);
    }
}

// Input is held to a line's limit, and a longer line is answered from its start as its command answers an
// argument that names nothing. An address that can't be echoed is answered without it; bytes that are no text
// are noted as text, and a line meant as a Wi-Fi join without what follows "join".
TEST_F(ProgramTest, LinesOverTheLimitAndBytesThatAreNoTextAreAnswered) {
    auto program = start();
    const auto padded = [](std::string command, std::size_t length) {
        command += ' ';
        command.resize(length, 'x');
        return command + "\n";
    };
    const std::size_t over = 2 * inputLineLimit;
    const std::string password = "Y29ycmVjdCBob3JzZSA3ZjNh";
    for (const auto& line : {
             padded("allow-microphone", inputLineLimit),
             padded("check Ana's Pixel", over),
             padded("connect Ana's Pixel", over),
             padded("allow-bluetooth", over),
             padded("audio mac", over),
             padded("bluetooth-connect AA:BB:CC:DD:EE:01", over),
             std::string(over, 'z') + "\n",
             std::string("bluetooth-disconnect AA:BB:CC:DD:EE:0\xff\n"),
             std::string("bluetooth-connect AA:BB:CC:DD:EE:01") + '\0' + "\n",
             std::string("bluetooth-connect AA:BB:CC\rDD:EE:01\n"),
             std::string("bluetooth-disconnect AA:BB:CC:DD:EE:02\u2028\n"),
             std::string("bad\xc0\xaf") + '\0' + "bytes\r\n",
             "join j1 SG9tZQ== " + password + "\n",
             padded("joinx j1 SG9tZQ== " + password, over),
             std::string("allow-bluetooth\n"),
         }) {
        program->write(line);
    }
    program->closeStandardInput();
    EXPECT_EQ(program->readAllOutput(), "allowed microphone yes\n"
                                        "check supported=yes bluetooth=allowed microphone=allowed paired=no\n"
                                        "failed not-paired\n"
                                        "allowed bluetooth yes\n"
                                        "bluetooth-result  no\n"
                                        "bluetooth-result  no\n"
                                        "bluetooth-result  no\n"
                                        "bluetooth-result  no\n"
                                        "bluetooth-result  no\n"
                                        "allowed bluetooth yes\n");
    const auto error = program->readAllError();
    EXPECT_EQ(error, "Unknown command: " + std::string(64, 'z') + "…\n" +
                         "Unknown command: bad\uFFFD\uFFFD\uFFFDbytes\n"
                         "Unknown command: join\n"
                         "Unknown command: joinx\n");
    EXPECT_EQ(error.find(password), std::string::npos);
    EXPECT_EQ(program->wait(), 0);
}

// A million lines while standard output goes unread for a while: the program holds its input back rather
// than keep all their replies, and once the reader comes back every reply comes, once and in order.
TEST_F(ProgramTest, AFloodOfLinesWithOutputUnreadCostsBoundedMemoryAndLosesNoReply) {
    auto program = start();
    constexpr int count = 1'000'000;
    const auto line = [](int number) {
        return number % 100 == 0 ? "bluetooth-disconnect " + std::to_string(number)
                                 : std::string("allow-microphone");
    };
    const auto reply = [](int number) {
        return number % 100 == 0 ? "bluetooth-result " + std::to_string(number) + " no"
                                 : std::string("allowed microphone yes");
    };
    std::atomic<int> written = 0;
    std::thread writer([&] {
        std::string chunk;
        for (int number = 0; number < count; ++number) {
            chunk += line(number) + "\n";
            if (chunk.size() > 60'000 || number == count - 1) {
                program->write(chunk);
                chunk.clear();
                written = number + 1;
                written.notify_all();
            }
        }
    });
    // Within what the program takes before it holds back: half the replies' bound.
    const int unread = static_cast<int>(replyBacklog / 2 / reply(1).size());
    for (int seen; (seen = written) < unread;) {
        written.wait(seen);
    }
    for (int number = 0; number < count; ++number) {
        const auto got = program->readOutputLine().value_or("<end of output>");
        if (got != reply(number)) {
            ADD_FAILURE() << "line " << number << ": " << got << " instead of " << reply(number);
            break;
        }
    }
    writer.join();
    EXPECT_LT(program->peakMemory(), 64u << 20);
}

TEST(ProgramWithoutBluezTest, BluetoothIsOffAndTheRoleUnsupported) {
    PrivateBus bus;
    testing::TemporaryDirectory directory;
    Subprocess::Options options;
    options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                           {"PULSE_SERVER", "unix:" + (directory / "no-pulse").string()}};
    const auto result = Subprocess::run(testing::programPath("ToviHandsFree"), options,
                                        "bluetooth-list\ncheck Pixel\nconnect Pixel\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output, ::testing::HasSubstr("bluetooth {\"devices\":[],\"status\":\"off\"}\n"));
    EXPECT_THAT(result.output,
                ::testing::HasSubstr("check supported=no bluetooth=allowed microphone=allowed paired=no\n"));
    EXPECT_THAT(result.output, ::testing::HasSubstr("failed not-paired\n"));
    EXPECT_EQ(result.error, "");
}

} // namespace
} // namespace tovi::handsfree
