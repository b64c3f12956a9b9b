#include "FeederStandIn.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/FramePool.hpp"
#include "ToviCameraCore/InstallManifest.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// The real extension under PipeWire, WirePlumber and a private session bus (scripts/services start
// --pipewire), with gst-launch-1.0 pipewiresrc as the app and the test as the feeding helper.

using namespace tovi::camera;
using namespace tovi::camera::testing;
namespace broker = tovi::camera::broker;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;

namespace {

constexpr std::uint32_t idleWord = 0xFF101418;

std::filesystem::path runtimeDirectory() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return value ? value : "";
}

bool pipewireRuns() {
    return !runtimeDirectory().empty() && std::filesystem::exists(runtimeDirectory() / "pipewire-0");
}

using Environment = std::map<std::string, std::string>;

Subprocess::Options quiet(std::vector<std::string> arguments, Environment environment = {}) {
    Subprocess::Options options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.pipeStandardInput = false;
    return options;
}

// The bundle folder copied beside an Install.json that names `helper` as the program allowed to feed.
std::filesystem::path install(const TemporaryDirectory& directory, const std::filesystem::path& helper) {
    const std::filesystem::path built =
        std::filesystem::path(TOVI_BIN_DIR) / "SystemExtensions" / "now.zentorvik.camera.extension";
    const std::filesystem::path folder = directory / "now.zentorvik.camera.extension";
    std::filesystem::create_directories(folder);
    const auto again = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(built / "Tovi Camera Extension", folder / "Tovi Camera Extension", again);
    std::filesystem::copy_file(built / "Info.json", folder / "Info.json", again);
    broker::InstallManifest{"1.0.0", "1.0.0", helper, broker::sha256Hex(helper)}.write(folder /
                                                                                       "Install.json");
    return folder / "Tovi Camera Extension";
}

bool ownsItsName() {
    const auto result = Subprocess::run(
        "/usr/bin/dbus-send",
        quiet({"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:now.zentorvik.camera.extension"}));
    return result.output.find("boolean true") != std::string::npos;
}

// The node "tovi-camera" as pw-dump shows it (of the PipeWire that `environment` names).
nlohmann::json cameraNode(const Environment& environment = {}) {
    const auto dump = Subprocess::run("/usr/bin/pw-dump", quiet({}, environment));
    const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
    if (objects.is_array()) {
        for (const auto& object : objects) {
            const auto props = object.value("/info/props"_json_pointer, nlohmann::json::object());
            if (props.value("node.name", "") == "tovi-camera") {
                return object;
            }
        }
    }
    return nlohmann::json::object();
}

// The video nodes and the links of the PipeWire that `environment` names, one line each, as a failure shows
// them: which node the app's stream found, and what became of its link.
std::string graphSummary(const Environment& environment = {}) {
    const auto dump = Subprocess::run("/usr/bin/pw-dump", quiet({}, environment));
    const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
    if (!objects.is_array()) {
        return "pw-dump gave no objects\n";
    }
    std::ostringstream summary;
    for (const auto& object : objects) {
        const std::string type = object.value("type", "");
        const auto info = object.value("info", nlohmann::json::object());
        const auto props = info.value("props", nlohmann::json::object());
        if (type == "PipeWire:Interface:Node" && props.value("media.class", "").starts_with("Video")) {
            summary << "node " << object.value("id", 0) << " " << props.value("node.name", "?") << " "
                    << props.value("media.class", "") << " " << info.value("state", "") << " "
                    << info.value("error", nlohmann::json()).dump() << "\n";
        } else if (type == "PipeWire:Interface:Link") {
            summary << "link " << object.value("id", 0) << " " << info.value("output-node-id", 0) << " -> "
                    << info.value("input-node-id", 0) << " " << info.value("state", "") << " "
                    << info.value("error", nlohmann::json()).dump() << " "
                    << info.value("format", nlohmann::json()).dump() << "\n";
        }
    }
    return summary.str();
}

std::vector<std::string> appArguments(int width, int height, int buffers, const std::string& sink) {
    std::vector<std::string> arguments = {"-q", "pipewiresrc", "target-object=tovi-camera"};
    if (buffers > 0) {
        arguments.push_back("num-buffers=" + std::to_string(buffers));
    }
    for (const char* part : {"!", "video/x-raw,width=W,height=H", "!"}) {
        arguments.push_back(part);
    }
    arguments[arguments.size() - 2] =
        "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height);
    std::istringstream words(sink);
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    return arguments;
}

// The node's use property as pw-dump shows it, once it reads `text`: PipeWire publishes a property change a
// little after the daemon has told its subscribers, so pw-dump is asked again until it agrees.
std::string nodeUseBecomes(const std::string& text) {
    std::string use;
    for (int attempt = 0; attempt < 200 && use != text; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        use = cameraNode().value("/info/props/tovi.camera.use"_json_pointer, "");
    }
    return use;
}

// Reads use texts until `text`.
bool useBecomes(FeederStandIn& feeder, const std::string& text) {
    while (const auto use = feeder.waitFor<broker::Use>()) {
        if (use->text == text) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint32_t> words(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> result(bytes.size() / 4);
    std::memcpy(result.data(), bytes.data(), result.size() * 4);
    return result;
}

// PipeWire and WirePlumber of a test's own, in a runtime folder of their own, so that the test may end and
// start them again without touching anyone else's.
class PrivatePipeWire {
public:
    explicit PrivatePipeWire(const std::filesystem::path& runtime)
        : environment_{{"XDG_RUNTIME_DIR", runtime.string()},
                       {"XDG_STATE_HOME", (runtime / "state").string()},
                       {"PIPEWIRE_DEBUG", "0"},
                       {"WIREPLUMBER_DEBUG", "0"}},
          socket_(runtime / "pipewire-0") {
        start();
    }
    ~PrivatePipeWire() { stop(); }

    const Environment& environment() const { return environment_; }

    void start() {
        pipewire_.emplace("/usr/bin/pipewire", quiet({}, environment_));
        // Readiness only: the limit keeps a broken PipeWire from hanging the test.
        for (int tries = 0; tries < 400 && !std::filesystem::exists(socket_); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        wireplumber_.emplace("/usr/bin/wireplumber", quiet({}, environment_));
    }
    // As an upgrade or a crash does: both go, and their socket with them.
    void stop() {
        for (auto* process : {&wireplumber_, &pipewire_}) {
            if (*process) {
                (*process)->signal(SIGTERM);
                (*process)->wait();
                process->reset();
            }
        }
        std::filesystem::remove(socket_);
    }

private:
    Environment environment_;
    std::filesystem::path socket_;
    std::optional<Subprocess> pipewire_;
    std::optional<Subprocess> wireplumber_;
};

// Puts frame `sequence` into slot `sequence % 2` of a two-slot pool and reads answers until the extension
// is done with it.
void feedOne(FeederStandIn& feeder, std::uint64_t sequence, std::uint32_t width, std::uint32_t height) {
    feeder.send(broker::PutFrame{sequence, std::uint32_t(sequence % 2), width, height, width * 4,
                                 broker::pixelFormatBGRA});
    for (;;) {
        const auto message = feeder.next();
        ASSERT_TRUE(message);
        if (const auto* released = std::get_if<broker::Released>(&*message)) {
            if (released->sequence == sequence) {
                return;
            }
        } else if (const auto* dropped = std::get_if<broker::Dropped>(&*message)) {
            if (dropped->sequence == sequence) {
                return;
            }
        } else {
            feeder.seen.push_back(*message);
        }
    }
}

// A feeder admitted and started with a two-slot pool of 1280 × 720 pictures, every pixel 0xFF33618C.
void startFeeding(FeederStandIn& feeder, broker::FeederPool& pool) {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        auto bytes = pool.slot(slot);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const std::uint8_t pixel[4] = {0x8C, 0x61, 0x33, 0xFF};
            std::memcpy(bytes.data() + i, pixel, 4);
        }
    }
    feeder.send(pool.shape(), pool.descriptor());
    feeder.send(broker::StartSink{});
    ASSERT_TRUE(feeder.waitFor<broker::Started>());
}

// Feeds at the extension's pace, one frame per slot, until the app has ended. The app may take a while to
// start on a busy machine, so the feed is not bounded by a count; the limit only keeps a broken extension
// from hanging the test. Answers whether the app ended; if not, it is killed and the graph as it stood is in
// `graph`.
bool feedUntilEnded(FeederStandIn& feeder, std::uint64_t& sequence, Subprocess& app, std::string& graph,
                    const Environment& environment = {}) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!app.hasEnded() && std::chrono::steady_clock::now() < giveUp) {
        feedOne(feeder, ++sequence, 1280, 720);
    }
    if (app.hasEnded()) {
        return true;
    }
    graph = graphSummary(environment);
    app.signal(SIGKILL);
    app.wait();
    return false;
}

struct DaemonTest : ::testing::Test {
    TemporaryDirectory directory;
    std::optional<Subprocess> daemon;

    void SetUp() override {
        if (!pipewireRuns()) {
            if (std::getenv("TOVI_REQUIRE_PIPEWIRE")) {
                FAIL() << "no PipeWire in XDG_RUNTIME_DIR; scripts/services start --pipewire";
            }
            GTEST_SKIP() << "no PipeWire here (scripts/services start --pipewire)";
        }
    }
    void start(const std::filesystem::path& helper, const Environment& environment = {}) {
        daemon.emplace(install(directory, helper), quiet({}, environment));
        // Readiness only: the limit keeps a broken daemon from hanging the test.
        for (int tries = 0; tries < 600 && !ownsItsName(); ++tries) {
            ASSERT_FALSE(daemon->hasEnded()) << daemon->readAllError();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ownsItsName());
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            // Read to its end, so that a log nobody read during the test cannot hold the daemon up.
            const std::string log = daemon->readAllError();
            EXPECT_EQ(daemon->wait(), 0);
            if (HasFailure()) {
                std::cerr << "The extension's log:\n" << log;
            }
        }
    }
};

} // namespace

TEST_F(DaemonTest, PublishesTheCameraWithBothFormatsAndServesTheIdlePicture) {
    start("/bin/sleep");
    const auto node = cameraNode();
    const auto props = node.value("/info/props"_json_pointer, nlohmann::json::object());
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "Tovi Camera");
    EXPECT_EQ(props.value("tovi.camera.use", ""), "idle");
    // The camera's identity: its maker, its model and a virtual transport.
    EXPECT_EQ(props.value("device.vendor.name", ""), "Tovi");
    EXPECT_EQ(props.value("device.product.name", ""), "Tovi Camera");
    EXPECT_EQ(props.value("node.virtual", false), true);
    std::vector<std::pair<int, int>> sizes;
    for (const auto& format : node.value("/info/params/EnumFormat"_json_pointer, nlohmann::json::array())) {
        sizes.emplace_back(format.value("/size/width"_json_pointer, 0),
                           format.value("/size/height"_json_pointer, 0));
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1920, 1080}, {1280, 720}}));

    FeederStandIn feeder(runtimeDirectory());
    feeder.send(broker::Describe{});
    const auto description = feeder.waitFor<broker::Description>();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "Tovi Camera");
    EXPECT_EQ(description->deviceID, "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B01");
    ASSERT_EQ(description->streams.size(), 2u);
    EXPECT_EQ(description->streams[0],
              (broker::StreamDescription{"Tovi Camera", 1, "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B02"}));
    EXPECT_EQ(description->streams[1],
              (broker::StreamDescription{"Tovi Camera Input", 0, "6A4E9B1C-3F2D-4C8A-B7E1-2D9F0C5A1B03"}));
    EXPECT_EQ(description->sourceSerial, props.value("object.serial", std::uint64_t{0}));
    feeder.send(broker::SubscribeUse{});
    EXPECT_EQ(feeder.waitFor<broker::Use>(), broker::Use{"idle"});

    for (const auto& [width, height] : sizes) {
        const auto file = directory / "picture.bgra";
        Subprocess app("/usr/bin/gst-launch-1.0",
                       quiet(appArguments(width, height, 3, "filesink location=" + file.string())));
        EXPECT_EQ(app.wait(), 0) << app.readAllError();
        const std::string use = "in-use " + std::to_string(width) + " " + std::to_string(height);
        EXPECT_TRUE(useBecomes(feeder, use));
        EXPECT_TRUE(useBecomes(feeder, "idle"));
        const auto pixels = words(file);
        EXPECT_EQ(pixels.size(), std::size_t(3) * width * height);
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), idleWord), std::ptrdiff_t(pixels.size())) << width;
    }

    // While an app streams, the node says so.
    Subprocess app("/usr/bin/gst-launch-1.0", quiet(appArguments(1920, 1080, 0, "fakesink")));
    EXPECT_TRUE(useBecomes(feeder, "in-use 1920 1080"));
    EXPECT_EQ(nodeUseBecomes("in-use 1920 1080"), "in-use 1920 1080");
    app.signal(SIGKILL);
    app.wait();
    EXPECT_TRUE(useBecomes(feeder, "idle"));
}

// CPU seconds a process has used so far, all its threads.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) {
        fields >> field; // state … cstime: utime is field 14, stime 15
    }
    long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

TEST_F(DaemonTest, AConnectionFloodUnderALowDescriptorLimitLeavesTheCameraToTheApps) {
    start("/bin/sleep");
    // The daemon may open only a few more descriptors than it holds now.
    const pid_t pid = daemon->pid();
    const auto open =
        std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                      std::filesystem::directory_iterator());
    const rlimit low{rlim_t(open + 24), rlim_t(open + 24)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    // As many silent connections as the socket takes.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = broker::socketPath(runtimeDirectory());
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::vector<tovi::process::UniqueFd> flood;
    for (int attempt = 0; attempt < 400; ++attempt) {
        tovi::process::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            flood.push_back(std::move(socket));
        }
    }
    EXPECT_GT(flood.size(), 16u);

    // While the flood holds and no app streams, the daemon has nothing to do: a loop that spins on a listener
    // it can't empty would use most of these two seconds even on a busy machine; an idle one uses next to
    // none of them.
    const double cpuBefore = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpuSeconds(pid) - cpuBefore, 0.5) << "the loop spins on a listener it can't empty";

    // An app opens the camera meanwhile and gets its pictures: PipeWire had the descriptors it needs.
    Subprocess app("/usr/bin/gst-launch-1.0", quiet(appArguments(1920, 1080, 30, "fakesink")));
    EXPECT_EQ(app.wait(), 0) << app.readAllError();

    // Once the flood has gone, the broker answers again.
    flood.clear();
    FeederStandIn feeder(runtimeDirectory());
    feeder.send(broker::Describe{});
    EXPECT_TRUE(feeder.waitFor<broker::Description>());
}

TEST_F(DaemonTest, RefusesAnUnconfirmedFeederBeforeAnyFrame) {
    start("/bin/sleep");
    FeederStandIn feeder(runtimeDirectory());
    broker::FeederPool pool(1, 64 * 64 * 4);
    feeder.send(pool.shape(), pool.descriptor());
    feeder.send(broker::StartSink{});
    const auto refused = feeder.waitFor<broker::StartRefused>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, EPERM);
    EXPECT_THAT(refused->summary,
                StartsWith("not confirmed: reported signing id is none; running code by pid is not "));
    feeder.send(broker::PutFrame{1, 0, 64, 64, 256, broker::pixelFormatBGRA});
    EXPECT_EQ(feeder.waitFor<broker::Dropped>(), broker::Dropped{1});
    for (const auto& message : feeder.seen) {
        EXPECT_FALSE(std::holds_alternative<broker::Taken>(message));
    }
}

TEST_F(DaemonTest, ALogThatNobodyReadsHoldsUpNoFeeder) {
    start("/bin/sleep");
    // Each refused start is a line of the log, which this test does not read until the end: together they are
    // more than a pipe holds.
    for (int feeder = 0; feeder < 1000; ++feeder) {
        FeederStandIn refused(runtimeDirectory());
        broker::FeederPool pool(1, 64 * 64 * 4);
        refused.send(pool.shape(), pool.descriptor());
        refused.send(broker::StartSink{});
        ASSERT_TRUE(refused.waitFor<broker::StartRefused>()) << "feeder " << feeder;
    }
}

TEST_F(DaemonTest, SigtermAndSigintEndItCleanlyWithItsLastLinesOutAndItsSocketGone) {
    const auto socket = broker::socketPath(runtimeDirectory());
    for (const int signal : {SIGTERM, SIGINT}) {
        start("/bin/sleep");
        ASSERT_TRUE(std::filesystem::exists(socket));
        {
            // A refused feeder: its line is among the last the extension writes.
            FeederStandIn refused(runtimeDirectory());
            refused.send(broker::StartSink{});
            ASSERT_TRUE(refused.waitFor<broker::StartRefused>());
        }
        daemon->signal(signal);
        const std::string log = daemon->readAllError();
        EXPECT_EQ(daemon->wait(), 0) << "signal " << signal;
        EXPECT_THAT(log, HasSubstr("Tovi Camera input: client pid ")) << "signal " << signal;
        EXPECT_FALSE(std::filesystem::exists(socket)) << "signal " << signal;
        daemon.reset();
    }
}

TEST_F(DaemonTest, AConfirmedHelpersPicturesReachTheAppScaledAndASecondDaemonLeaves) {
    start(std::filesystem::read_symlink("/proc/self/exe"));
    {
        Subprocess second(directory / "now.zentorvik.camera.extension" / "Tovi Camera Extension", quiet({}));
        EXPECT_EQ(second.wait(), 0);
        EXPECT_THAT(second.readAllError(), HasSubstr("another camera extension runs for this user"));
    }

    FeederStandIn feeder(runtimeDirectory());
    broker::FeederPool pool(2, 1280 * 720 * 4);
    startFeeding(feeder, pool);

    const auto file = directory / "fed.bgra";
    const int frames = 40;
    Subprocess app("/usr/bin/gst-launch-1.0",
                   quiet(appArguments(1920, 1080, frames, "filesink location=" + file.string())));
    std::uint64_t sequence = 0;
    std::string graph;
    if (!feedUntilEnded(feeder, sequence, app, graph)) {
        FAIL() << "the app has " << (std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0)
               << " bytes of its pictures after 2 minutes: " << app.readAllError() << "\n"
               << graph;
    }
    EXPECT_EQ(app.wait(), 0) << app.readAllError();
    const auto pixels = words(file);
    ASSERT_EQ(pixels.size(), std::size_t(frames) * 1920 * 1080);
    // The last picture is the fed one, scaled from 1280 × 720 to the whole 1920 × 1080.
    const std::size_t last = pixels.size() - 1920 * 1080;
    for (const std::size_t at : {last, last + 540 * 1920 + 960, pixels.size() - 1}) {
        const std::uint32_t word = pixels[at];
        EXPECT_NEAR(int(word & 0xFF), 0x8C, 2) << at;
        EXPECT_NEAR(int((word >> 8) & 0xFF), 0x61, 2) << at;
        EXPECT_NEAR(int((word >> 16) & 0xFF), 0x33, 2) << at;
    }
}

TEST_F(DaemonTest, TwoAppsOpeningTheCameraAtDifferentSizesGetOnlyPicturesOfTheSizeTheyNegotiated) {
    start("/bin/sleep");
    const std::pair<int, int> sizes[] = {{1920, 1080}, {1280, 720}};
    const int pictures = 10;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<Subprocess>> apps;
        std::vector<std::filesystem::path> files;
        for (const auto& [width, height] : sizes) {
            files.push_back(directory / ("app" + std::to_string(apps.size()) + ".bgra"));
            apps.push_back(std::make_unique<Subprocess>(
                "/usr/bin/gst-launch-1.0",
                quiet(appArguments(width, height, pictures, "filesink location=" + files.back().string()))));
        }
        // Both open the camera at once. One gets its pictures; the other is refused, or, when both chose
        // their size at the same moment, loses its link and waits until it is stopped.
        const auto done = [&apps] {
            int ended = 0;
            for (const auto& app : apps) {
                if (app->hasEnded()) {
                    if (app->wait() == 0) {
                        return true;
                    }
                    ++ended;
                }
            }
            return ended == int(apps.size());
        };
        for (int tries = 0; tries < 3000 && !done(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int served = 0;
        for (std::size_t i = 0; i < apps.size(); ++i) {
            if (!apps[i]->hasEnded()) {
                apps[i]->signal(SIGKILL);
            }
            const int status = apps[i]->wait();
            const auto bytes = std::filesystem::exists(files[i]) ? std::filesystem::file_size(files[i]) : 0;
            const auto pictureBytes = std::uintmax_t(sizes[i].first) * std::uintmax_t(sizes[i].second) * 4;
            EXPECT_EQ(bytes % pictureBytes, 0u)
                << "round " << round << ": an app at " << sizes[i].first << " got pictures of another size";
            served += status == 0 && bytes == pictures * pictureBytes ? 1 : 0;
            std::filesystem::remove(files[i]);
        }
        EXPECT_EQ(served, 1) << "round " << round;
    }
}

TEST_F(DaemonTest, APipeWireRestartCostsTheAppsTheirLinksAndTheFeedGoesOn) {
    TemporaryDirectory runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms(0700));
    PrivatePipeWire pipewire(runtime.path());
    const Environment& environment = pipewire.environment();
    start(std::filesystem::read_symlink("/proc/self/exe"), environment);
    const auto identity = [](const nlohmann::json& node) {
        auto props = node.value("/info/props"_json_pointer, nlohmann::json::object());
        for (const char* key : {"object.id", "object.serial", "client.id", "node.id", "factory.id"}) {
            props.erase(key);
        }
        return props;
    };
    const auto before = identity(cameraNode(environment));
    ASSERT_EQ(before.value("node.name", ""), "tovi-camera");

    FeederStandIn feeder(runtime.path());
    broker::FeederPool pool(2, 1280 * 720 * 4);
    feeder.send(broker::SubscribeUse{});
    startFeeding(feeder, pool);
    std::uint64_t sequence = 0;
    feedOne(feeder, ++sequence, 1280, 720);

    {
        Subprocess app("/usr/bin/gst-launch-1.0",
                       quiet(appArguments(1920, 1080, 0, "fakesink"), environment));
        ASSERT_TRUE(useBecomes(feeder, "in-use 1920 1080"));
        pipewire.stop();
        EXPECT_TRUE(useBecomes(feeder, "idle")) << "the app's link went with PipeWire";
        app.signal(SIGKILL);
    }
    ASSERT_FALSE(daemon->hasEnded()) << daemon->readAllError();
    // While PipeWire is away the feed goes on: frames are taken and handed back.
    for (int i = 0; i < 5; ++i) {
        feedOne(feeder, ++sequence, 1280, 720);
    }

    pipewire.start();
    nlohmann::json node;
    for (int tries = 0; tries < 400 && (node = cameraNode(environment)).empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(identity(node), before) << "the same node, with the same properties, again";
    feeder.send(broker::Describe{});
    const auto description = feeder.waitFor<broker::Description>();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->sourceSerial,
              node.value("/info/props/object.serial"_json_pointer, std::uint64_t{0}));

    // An app that opens the camera now gets the feed, which was never started again.
    const auto file = directory / "fed.bgra";
    const int frames = 10;
    Subprocess app(
        "/usr/bin/gst-launch-1.0",
        quiet(appArguments(1920, 1080, frames, "filesink location=" + file.string()), environment));
    std::string graph;
    ASSERT_TRUE(feedUntilEnded(feeder, sequence, app, graph, environment)) << graph;
    EXPECT_EQ(app.wait(), 0) << app.readAllError();
    const auto pixels = words(file);
    ASSERT_EQ(pixels.size(), std::size_t(frames) * 1920 * 1080);
    const std::uint32_t last = pixels.back();
    EXPECT_NEAR(int(last & 0xFF), 0x8C, 2);
    EXPECT_NEAR(int((last >> 8) & 0xFF), 0x61, 2);
    EXPECT_NEAR(int((last >> 16) & 0xFF), 0x33, 2);
}
