/*
 * Tests the session extension manager against a live session bus started by scripts/services. Each
 * test copies a helper program into a bundle folder with an Info.json, then asks the manager to
 * activate the extension or report its properties. It then checks the installed folder, the D-Bus
 * service file under XDG_DATA_HOME, and which process owns the bus name. The fixture builds the
 * manager in SetUp with every folder inside a temporary directory, and request() blocks until the
 * first delegate callback fulfils its promise. The last test calls the static file builders alone,
 * without a bus.
 */
#include "ToviCameraHelper/SessionExtensionManager.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"
#include "TemporaryDirectory.hpp"

#include <csignal>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tovi::systemextensions;

namespace {

// Reads the whole file into a string; when the file can't be opened the stream is failed, the
// iterator range is empty and the result is "".
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Tells whether anything accepts a connection on the Unix seqpacket socket at `path`; the fixture
// passes this to the manager as its `answers` check.
bool answersOn(const fs::path& path) {
    sockaddr_un address{};
    // sun_path must hold the path and its terminating zero, so a path of exactly sizeof sun_path
    // bytes is refused rather than silently cut by snprintf.
    if (path.native().size() >= sizeof address.sun_path) {
        throw std::length_error("The socket's path " + path.string() + " is too long.");
    }
    // If socket() fails it returns -1, connect on -1 fails, and the result is simply false.
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// Whether the process has ended (its parent, the bus, may not have reaped it yet).
bool ended(std::uint32_t pid) {
    // The state letter comes right after the ") " that closes the command name; rfind finds the
    // last ')' so a name containing ')' can't mislead it.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // A missing stat file (the process is gone and reaped) reads as "", gives npos and counts as
    // ended; "Z" is the zombie state of a process that ended but is not yet reaped.
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// What a request reported last.
struct Report {
    // One of "completed", "later", "approval", "failed" or "properties", as set by request(); only
    // the fields belonging to that kind are filled, the others stay empty.
    std::string kind;
    ExtensionError error;
    std::vector<ExtensionProperties> properties;
    // Each entry is "old by new" bundle versions, such as "7 by 8", collected by the replacing
    // callback and copied in only when the request finishes.
    std::vector<std::string> replaced;
};

// A failure shows which step failed: its domain, code and description.
std::ostream& operator<<(std::ostream& out, const Report& report) {
    out << report.kind;
    // Only a failure carries an error worth printing; other kinds print just their name.
    if (report.kind == "failed") {
        out << " (" << report.error.domain << ", " << report.error.code << ": " << report.error.description
            << ")";
    }
    return out;
}

// The manager on the session bus of scripts/services, with bundles and installations in a folder of the
// test's own; each test's extension has a name of its own, and its stand-in is stopped by PID at the end.
// The stand-in listens on a short path of the test's own, outside the installed folder: a path past the
// socket address's length would be cut, differently for each process number.
class SessionManagerOnBus : public ::testing::Test {
protected:
    tovi::testing::TemporaryDirectory directory;
    // The PID and the test's name make a bus name, bundle folder and service file that no other
    // run or test shares, so leftovers of one can't answer for another.
    std::string identifier = "now.zentorvik.test" + std::to_string(::getpid()) + "t" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".extension";
    // Taken from XDG_DATA_HOME, which the bus also reads service files from; that is why TearDown
    // deletes the service file there rather than relying on the temporary directory.
    fs::path dataHome;
    // The queue handed to every request; the delegate's callbacks are given to it.
    tovi::dispatch::SerialQueue queue{"main"};
    std::unique_ptr<SessionExtensionManager> manager;
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IProxy> daemon;

    void SetUp() override {
        const char* data = std::getenv("XDG_DATA_HOME");
        // Both variables come from sourcing the env that scripts/services writes; without them
        // there is no bus to test against.
        ASSERT_TRUE(data && std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            << "start scripts/services and source its env";
        dataHome = data;
        // A separate connection, used only to ask the bus daemon who owns the name and to reload
        // its configuration.
        bus = sdbus::createSessionBusConnection();
        daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        SessionExtensionManager::Setup setup;
        setup.bundles = directory / "bundles";
        setup.installed = directory / "installed";
        setup.dataHome = dataHome;
        setup.configHome = directory / "config";
        setup.program = "program";
        // Writes only the bundle's version, so a test can read which bundle ended up installed.
        setup.writeManifest = [](const fs::path& folder, const tovi::camera::broker::BundleInfo& bundle) {
            std::ofstream(folder / "manifest") << bundle.version << "\n";
        };
        // The probe connects to the socket path that bundle() writes into Info.json.
        setup.answers = [this] { return answersOn(socket()); };
        setup.patience = std::chrono::seconds(20);
        manager = std::make_unique<SessionExtensionManager>(setup);
    }

    // The manager is destroyed first; then the process owning the name gets SIGTERM, and the
    // service file is deleted and the bus reloaded so the name can no longer be started after the
    // test.
    void TearDown() override {
        manager.reset();
        if (const auto pid = owner()) {
            ::kill(static_cast<pid_t>(*pid), SIGTERM);
        }
        fs::remove(dataHome / "dbus-1/services" / (identifier + ".service"));
        daemon->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
    }

    // The bus daemon answers with an error when nobody owns the name; that error becomes nullopt,
    // so a present result means a running owner.
    std::optional<std::uint32_t> owner() {
        try {
            std::uint32_t pid = 0;
            daemon->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(identifier)
                .storeResultsTo(pid);
            return pid;
        } catch (const sdbus::Error&) {
            return std::nullopt;
        }
    }

    fs::path socket() const { return directory / "socket"; }

    // Writes Info.json with both versions and the socket path, and copies the helper program as
    // "program", the name setup.program gives; overwriting lets a second call put a newer version
    // in the same folder.
    void bundle(const std::string& version, const std::string& shortVersion) {
        const fs::path folder = directory / "bundles" / identifier;
        fs::create_directories(folder);
        std::ofstream(folder / "Info.json")
            << R"({"CFBundleIdentifier": ")" << identifier << R"(", "CFBundleVersion": ")" << version
            << R"(", "CFBundleShortVersionString": ")" << shortVersion << R"(", "socket": ")"
            << socket().string() << "\"}";
        fs::copy_file(TOVI_TEST_HELPERS_DIR "/tovi-extension-stand-in", folder / "program",
                      fs::copy_options::overwrite_existing);
    }

    // All callbacks share one promise, and the shared pointers keep it and the replaced list alive
    // in whatever copies of the delegate the manager keeps. Each request must end in exactly one
    // callback, since a second set_value throws std::future_error.
    Report request(bool activate) {
        auto done = std::make_shared<std::promise<Report>>();
        auto replaced = std::make_shared<std::vector<std::string>>();
        RequestDelegate delegate;
        // Always answers replace, so an older running version is never kept.
        delegate.replacing = [replaced](const ExtensionProperties& old, const ExtensionProperties& next) {
            replaced->push_back(old.bundleVersion + " by " + next.bundleVersion);
            return ReplacementAction::replace;
        };
        delegate.needsUserApproval = [done] { done->set_value({"approval", {}, {}, {}}); };
        delegate.finished = [done, replaced](RequestResult result) {
            // Only a finish reports the replacements; completed and later are told apart here.
            done->set_value({result == RequestResult::completed ? "completed" : "later", {}, {}, *replaced});
        };
        delegate.failed = [done](const ExtensionError& error) { done->set_value({"failed", error, {}, {}}); };
        delegate.foundProperties = [done](const std::vector<ExtensionProperties>& found) {
            done->set_value({"properties", {}, found, {}});
        };
        if (activate) {
            manager->activate(identifier, queue, delegate);
        } else {
            manager->properties(identifier, queue, delegate);
        }
        // Blocks the test's thread until a callback has run.
        return done->get_future().get();
    }
};

} // namespace

// Before bundle() nothing is installed, so properties() finds an empty list; after activation the
// manifest holds "7" and the service file starts the installed program by its quoted path.
TEST_F(SessionManagerOnBus, InstallsStartsAndReportsTheBundledExtension) {
    EXPECT_TRUE(request(false).properties.empty());

    bundle("7", "1.2");
    const Report installed = request(true);
    EXPECT_EQ(installed.kind, "completed") << installed;
    const fs::path folder = directory / "installed" / identifier;
    EXPECT_EQ(readFile(folder / "manifest"), "7\n");
    EXPECT_EQ(readFile(dataHome / "dbus-1/services" / (identifier + ".service")),
              "[D-BUS Service]\nName=" + identifier + "\nExec=\"" + (folder / "program").string() + "\"\n");
    const auto first = owner();
    ASSERT_TRUE(first);

    const Report found = request(false);
    EXPECT_EQ(found.properties,
              (std::vector<ExtensionProperties>{{identifier, "7", "1.2", true, false, false}}));

    // The same version again: still the one extension, never restarted.
    const Report again = request(true);
    EXPECT_EQ(again.kind, "completed") << again;
    EXPECT_TRUE(again.replaced.empty());
    // The same PID before and after the second activation shows the process was not restarted.
    EXPECT_EQ(owner(), first);
}

// The second bundle() overwrites the first in place; the manager must end the running version 7
// and start version 8 under the same name.
TEST_F(SessionManagerOnBus, ReplacesARunningOlderVersion) {
    bundle("7", "1.2");
    const Report first = request(true);
    ASSERT_EQ(first.kind, "completed") << first;
    const auto old = owner();
    ASSERT_TRUE(old);

    bundle("8", "1.3");
    const Report replaced = request(true);
    EXPECT_EQ(replaced.kind, "completed") << replaced;
    EXPECT_EQ(replaced.replaced, std::vector<std::string>{"7 by 8"});
    const auto next = owner();
    ASSERT_TRUE(next);
    EXPECT_NE(next, old);
    // The old process counts as ended even when it is a zombie, because its parent may not have
    // reaped it yet.
    EXPECT_TRUE(ended(*old));
    EXPECT_EQ(request(false).properties.at(0).bundleVersion, "8");
    // Nothing of the old installation is left beside the new one.
    EXPECT_FALSE(fs::exists(directory / "installed" / ("." + identifier + ".new")));
}

TEST_F(SessionManagerOnBus, AnExtensionThatEndedIsStartedAgainWhenItsStateIsAsked) {
    bundle("7", "1.2");
    ASSERT_EQ(request(true).kind, "completed");
    const auto first = owner();
    ASSERT_TRUE(first);
    ::kill(static_cast<pid_t>(*first), SIGKILL); // a crash
    // Polls for up to 400 × 25 ms = 10 s until the bus drops the name of the killed process.
    for (int tries = 0; tries < 400 && owner(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(owner());

    // Asking for properties must start the extension again; the new owner is then awaited with the
    // same 10-second poll.
    EXPECT_EQ(request(false).properties.at(0).isEnabled, true);
    std::optional<std::uint32_t> next;
    for (int tries = 0; tries < 400 && !(next = owner()); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(next) << "the bus starts it again";
    EXPECT_NE(*next, *first);
}

// No bundle() call, so the bundle folder doesn't exist; the error carries ENOENT negated.
TEST_F(SessionManagerOnBus, AMissingBundleFailsWithItsErrno) {
    const Report failed = request(true);
    EXPECT_EQ(failed.kind, "failed") << failed;
    EXPECT_EQ(failed.error.domain, managerErrorDomain);
    EXPECT_EQ(failed.error.code, -ENOENT);
    EXPECT_THAT(failed.error.description, ::testing::HasSubstr("isn't bundled at"));
}

TEST(SessionExtensionManager, QuotesTheProgramForEachReader) {
    EXPECT_EQ(SessionExtensionManager::serviceFile("a.b", "/x/Tovi Camera \"1\" $HOME\\`"),
              "[D-BUS Service]\nName=a.b\nExec=\"/x/Tovi Camera \\\"1\\\" \\$HOME\\\\\\`\"\n");
    EXPECT_EQ(
        SessionExtensionManager::unitFile("a.b", "/x/Tovi 100% $HOME \"q\""),
        "[Unit]\nDescription=a.b\n\n[Service]\nType=dbus\nBusName=a.b\nExecStart=\"/x/Tovi 100%% $$HOME "
        "\\\"q\\\"\"\nRestart=on-failure\nRestartSec=1\n");
    EXPECT_ANY_THROW(SessionExtensionManager::serviceFile("a.b", "/x/line\nbreak"));
}
