/*
 * Tests CameraHelperIdentity against real processes and files. The fixture copies sleep into a
 * temporary directory as the helper. It builds an identity whose manifest holds that copy's path
 * and SHA-256 digest, plus the current uid, and turns a running Subprocess into a Peer with a
 * pidfd. The tests show the check passing by the running code or by an identical copy on disk, and
 * refusing a copy others may change or another program. They show which steps end the check early,
 * that load reads both JSON files beside the program, and that reading digests is limited by an
 * allowance refilled over time on a manual clock.
 */
#include "ToviCamera/CameraHelperIdentity.hpp"

#include "Platform/Dispatch/Clock.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace tovi::camera;
namespace broker = tovi::camera::broker;
using tovi::process::UniqueFd;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;

namespace {

// Real processes against a real install: the "helper" is a copy of sleep(1) named in the manifest.
struct IdentityTest : ::testing::Test {
    TemporaryDirectory directory;
    // The manifest names this path, and the check compares the peer's code with it.
    std::filesystem::path helper = directory / "Tovi Camera";
    std::filesystem::path sleep = "/bin/sleep";

    IdentityTest() {
        // A copy gives a file in a directory the test owns, whose digest goes into the manifest.
        std::filesystem::copy_file(sleep, helper);
        std::filesystem::permissions(helper, std::filesystem::perms(0755));
    }
    CameraHelperIdentity identity() const {
        return CameraHelperIdentity("now.zentorvik.camera.extension", ::getuid(),
                                    broker::InstallManifest{"1", "1.0", helper, broker::sha256Hex(helper)},
                                    "");
    }
    static Peer peerOf(const Subprocess& process) {
        // The Peer carries pid, uid and a pidfd opened on that pid, which ties it to this very
        // process.
        return Peer{process.pid(), ::getuid(), UniqueFd(int(::syscall(SYS_pidfd_open, process.pid(), 0)))};
    }
    // The default argument keeps sleep running for 60 s, long enough for any check.
    static Subprocess run(const std::filesystem::path& program, std::vector<std::string> arguments = {"60"}) {
        Subprocess::Options options;
        options.arguments = std::move(arguments);
        options.pipeStandardInput = false;
        return Subprocess(program, std::move(options));
    }
};

} // namespace

TEST_F(IdentityTest, TheInstalledHelperPassesByItsRunningCode) {
    auto process = run(helper);
    const HelperCheck check = identity().check(peerOf(process));
    EXPECT_TRUE(check.passed());
    EXPECT_EQ(check.summary(), "passed by running code by pid");
    // The signing-id step fails, yet the check passes on a later step.
    EXPECT_EQ(check.steps().front().outcome, HelperCheck::Outcome::failed("is none"));
}

// The copy has the same bytes but another path, so the running-code step fails and the on-disk
// step decides.
TEST_F(IdentityTest, ACopyOfTheHelperPassesByItsBytesUnlessOthersMayChangeThem) {
    const auto copy = directory / "copy";
    std::filesystem::copy_file(helper, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    {
        auto process = run(copy);
        const HelperCheck check = identity().check(peerOf(process));
        EXPECT_EQ(check.summary(), "passed by code on disk by path");
        EXPECT_EQ(check.steps()[1].outcome, HelperCheck::Outcome::failed("is not " + helper.string()));
    }
    // Mode 0775 gives the group write access, which the check refuses.
    std::filesystem::permissions(copy, std::filesystem::perms(0775));
    auto process = run(copy);
    const HelperCheck check = identity().check(peerOf(process));
    EXPECT_FALSE(check.passed());
    EXPECT_EQ(check.steps().back().outcome,
              HelperCheck::Outcome::failed(copy.string() + " may be changed by others"));
}

TEST_F(IdentityTest, AnotherProgramIsRefused) {
    const auto other = directory / "other";
    std::filesystem::copy_file("/usr/bin/tail", other);
    std::filesystem::permissions(other, std::filesystem::perms(0755));
    // tail -f /dev/null keeps another program running until the test ends.
    auto process = run(other, {"-f", "/dev/null"});
    const HelperCheck check = identity().check(peerOf(process));
    EXPECT_FALSE(check.passed());
    // The expected summary joins each failed step with "; ".
    EXPECT_EQ(check.summary(), "not confirmed: reported signing id is none; running code by pid is not " +
                                   helper.string() + "; code on disk by path " + other.string() +
                                   " is another program than the installed helper");
}

TEST_F(IdentityTest, StepsThatStopTheCheckEarly) {
    auto process = run(helper);
    struct Case {
        const char* what;
        CameraHelperIdentity identity;
        Peer peer;
        std::string summary;
    };
    const std::string uid = std::to_string(::getuid());
    const broker::InstallManifest manifest{"1", "1.0", helper, broker::sha256Hex(helper)};
    // Per these expectations, pid 0 and a uid other than the identity's end the check right after
    // the signing-id step. A bundle identifier lacking the expected suffix, or none at all, leaves
    // the signing id shown as ?. A missing manifest adds its reason to the summary.
    Case cases[] = {
        {"pid 0", identity(), Peer{0, ::getuid(), {}},
         "not confirmed: reported signing id is none; pid is 0"},
        {"another user", identity(), Peer{process.pid(), ::getuid() + 1, {}},
         "not confirmed: reported signing id is none; requirement uid " + std::to_string(::getuid() + 1) +
             ", not " + uid},
        {"a bundle identifier without the suffix",
         CameraHelperIdentity("now.zentorvik.camera", ::getuid(), manifest, ""), peerOf(process),
         "not confirmed: own identity signing id ?, team " + uid},
        {"no bundle identifier", CameraHelperIdentity(std::nullopt, ::getuid(), manifest, ""),
         peerOf(process), "not confirmed: own identity signing id ?, team " + uid},
        {"no manifest",
         CameraHelperIdentity("now.zentorvik.camera.extension", ::getuid(), std::nullopt,
                              "can't read Install.json"),
         peerOf(process),
         "not confirmed: own identity signing id now.zentorvik.camera, team " + uid +
             ", can't read Install.json"},
    };
    for (const Case& c : cases) {
        const HelperCheck check = c.identity.check(c.peer);
        EXPECT_FALSE(check.passed()) << c.what;
        EXPECT_EQ(check.summary(), c.summary) << c.what;
    }
}

TEST_F(IdentityTest, LoadReadsTheBundleAndTheManifestBesideTheProgram) {
    // load reads Info.json and Install.json from the directory it is given.
    std::ofstream(directory / "Info.json") << R"({"CFBundleIdentifier": "now.zentorvik.camera.extension",
        "CFBundleVersion": "1", "CFBundleShortVersionString": "1.0"})";
    broker::InstallManifest{"1", "1.0", helper, broker::sha256Hex(helper)}.write(directory / "Install.json");
    const auto loaded = CameraHelperIdentity::load(directory.path());
    // As expected, the signing id is the bundle identifier without its last component.
    EXPECT_EQ(loaded.signingID(), "now.zentorvik.camera");
    auto process = run(helper);
    EXPECT_TRUE(loaded.check(peerOf(process)).passed());
}

TEST_F(IdentityTest, AllChecksTogetherReadOnlySoMuchOfProgramsAMinute) {
    // Another program, whose owner changes its mode before each check so that its file looks new every time.
    const auto other = directory / "other";
    std::filesystem::copy_file("/usr/bin/tail", other);
    std::filesystem::permissions(other, std::filesystem::perms(0755));
    auto process = run(other, {"-f", "/dev/null"});
    // A manual clock moves only on advance, so refills happen only where the test says.
    tovi::dispatch::ManualClock clock(1'000'000'000'000);
    // The last argument allows three full readings of other at once.
    const CameraHelperIdentity identity(
        "now.zentorvik.camera.extension", ::getuid(),
        broker::InstallManifest{"1", "1.0", helper, broker::sha256Hex(helper)}, "", clock,
        3 * std::filesystem::file_size(other));
    // Compares seconds and nanoseconds of the change time.
    const auto changeTime = [&other] {
        struct stat status {};
        EXPECT_EQ(::stat(other.c_str(), &status), 0);
        return std::make_pair(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
    };
    // The change time follows the kernel's coarse clock: the mode changes until it has moved on.
    const auto lookNew = [&] {
        const auto before = changeTime();
        // Flips between 0750 and 0755 up to 10,000 times, sleeping 200 µs only after a flip that
        // left the time unchanged.
        for (int flip = 0; flip < 10'000 && changeTime() == before; ++flip) {
            std::filesystem::permissions(other, std::filesystem::perms(flip % 2 == 0 ? 0750 : 0755));
            if (changeTime() == before) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ASSERT_NE(changeTime(), before);
    };
    const auto onDisk = [&] { return identity.check(peerOf(process)).steps().back().outcome.reason(); };
    const std::string another = other.string() + " is another program than the installed helper";
    const std::string notRead =
        other.string() + " is not read now: the checks have read all they may for a while";

    // Three readings at once, then none until the allowance comes back: a third of it in 20 s.
    for (int check = 0; check < 5; ++check) {
        lookNew();
        // Checks 0 to 2 read the file and find another program; checks 3 and 4 are refused a
        // reading.
        EXPECT_EQ(onDisk(), check < 3 ? another : notRead) << "check " << check;
    }
    EXPECT_EQ(identity.digestsRead(), 3u);
    // Twenty seconds restore one file's worth, so one more reading goes through and digestsRead
    // goes from 3 to 4.
    clock.advance(std::chrono::seconds(20));
    lookNew();
    EXPECT_EQ(onDisk(), another);
    lookNew();
    EXPECT_EQ(onDisk(), notRead);
    EXPECT_EQ(identity.digestsRead(), 4u);
}
