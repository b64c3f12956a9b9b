// Tovi Files as the main application starts it: a real FUSE mount (in a mount namespace of the test's own)
// of a phone that the bridge stand-in holds, used with ordinary tools.

#include "FilesBridge/BridgeStandIn.hpp"
#include "FilesBridge/Bytes.hpp"
#include "FilesBridge/PrivateMounts.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

using namespace std::chrono_literals;
using tovi::testing::BridgeStandIn;
using tovi::testing::Subprocess;

namespace {

using tovi::testing::randomBytes;
using tovi::testing::readAll;

void writeAll(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Runs a tool to its end.
Subprocess::Result tool(const std::string& program, std::vector<std::string> arguments) {
    return Subprocess::run("/bin/" + program,
                           Subprocess::Options{std::move(arguments), {}, false, false, {}});
}

class FilesProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mount must stay inside a namespace of this test's own, so the namespace is entered
        // before anything else. The next line is needed because a fatal failure raised inside a
        // helper only returns from that helper, not from SetUp.
        tovi::testing::enterPrivateMountNamespace();
        ASSERT_FALSE(HasFatalFailure());
        guard = std::make_unique<tovi::testing::HangGuard>(directory.path());
        // The socket lives under the same group directory that arguments() passes as
        // --group-container.
        bridge = std::make_unique<BridgeStandIn>(directory / "group" / "Bridge" / "files.sock");
        for (const char* folder : {"/sdcard/Download", "/sdcard/Documents", "/sdcard/DCIM/Camera",
                                   "/sdcard/Music", "/sdcard/Android/data/app", "/sdcard/Android/media",
                                   "/storage/emulated", "/storage/1A2B-3C4D/Photos", "/storage/self"}) {
            bridge->folder(folder);
        }
        bridge->file("/sdcard/Download/a.txt", "alpha");
        bridge->file("/sdcard/Download/b.txt", "bravo");
        // An empty dot file, so that ls -a in the first test can show that hidden phone files are
        // listed.
        bridge->file("/sdcard/Download/.nomedia", "");
        bridge->file("/sdcard/notes.txt", "notes");
        // start() polls this path until it turns into a mount point, so the path has to exist
        // first.
        std::filesystem::create_directories(mountpoint);
    }

    void TearDown() override {
        // This only signals a program that is still running. A test that already called stop() or
        // wait() is left alone, so it is never signalled twice.
        if (files && !files->hasEnded()) {
            files->signal(SIGTERM);
            files->wait();
        }
        // A detached unmount clears any mount the program left behind. Without it, the next
        // fixture's temporary directory would still have a live mount inside it.
        if (tovi::testing::isMountPoint(mountpoint)) {
            ::umount2(mountpoint.c_str(), MNT_DETACH);
        }
        // The program's handle is dropped first, then the bridge it talked to, and the guard last.
        files.reset();
        bridge.reset();
        guard.reset();
    }

    // The fixed options come first and the caller's extra options are appended after them. For
    // example, start() with no argument ends the list with "--poll-seconds", "0".
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> all = {"--domain",          domain,
                                        "--display-name",    "Anna's Phone",
                                        "--mountpoint",      mountpoint.string(),
                                        "--group-container", (directory / "group").string(),
                                        "--state-dir",       (directory / "state").string(),
                                        "--cache-dir",       (directory / "cache").string()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Starts Tovi Files and waits until its mount is there.
    void start(std::vector<std::string> extra = {"--poll-seconds", "0"}) {
        // The default extra options turn off timed change passes. The SIGUSR1 test counts on this:
        // there, the bridge sees no "changes" requests until it is signalled.
        files = std::make_unique<Subprocess>(
            tovi::testing::programPath("Tovi Files"),
            Subprocess::Options{arguments(std::move(extra)), {}, false, false, {}});
        // This loop polls every 5 ms. If the program exits before mounting, the loop fails with
        // everything the program wrote to stderr. Because this is an ASSERT inside a helper,
        // callers that go on afterwards check HasFatalFailure themselves.
        while (!tovi::testing::isMountPoint(mountpoint)) {
            ASSERT_FALSE(files->hasEnded()) << files->readAllError();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Ends Tovi Files with a signal and answers its exit status.
    int stop(int signal = SIGTERM) {
        files->signal(signal);
        return files->wait();
    }

    std::filesystem::path at(const std::string& relative) const { return mountpoint / relative; }

    std::filesystem::path indexFile() const {
        // The saved index is named after the domain and sits under the state directory, in a "Tovi
        // Files" folder.
        return directory / "state" / "Tovi Files" / (domain + ".json");
    }

    nlohmann::json savedIndex() const { return nlohmann::json::parse(readAll(indexFile())); }

    // The same string is passed as --domain and names the index file, so both must come from this
    // one member.
    const std::string domain = "tovi.F1NGERPR1NT";
    tovi::testing::TemporaryDirectory directory;
    std::filesystem::path mountpoint = directory / "mount";
    std::unique_ptr<tovi::testing::HangGuard> guard;
    std::unique_ptr<BridgeStandIn> bridge;
    std::unique_ptr<Subprocess> files;
};

} // namespace

TEST_F(FilesProgramTest, OrdinaryToolsBrowseReadWriteRenameAndDelete) {
    start();
    // The mount's source shows the --display-name value.
    EXPECT_EQ(tovi::testing::mountSource(mountpoint), "Anna's Phone");
    // The root merges top-level places with direct shortcuts. ls sorts the names, and so the
    // expected text is in alphabetical order.
    EXPECT_EQ(tool("ls", {mountpoint.string()}).output,
              "DCIM\nDocuments\nDownload\nInternal storage\nMusic\nSD card\n");
    // The places are not listed twice, and what cannot be reached is not listed at all.
    EXPECT_EQ(tool("ls", {"-a", at("Internal storage").string()}).output, ".\n..\nAndroid\nnotes.txt\n");
    EXPECT_EQ(tool("ls", {at("Internal storage/Android").string()}).output, "media\n");
    EXPECT_EQ(tool("ls", {"-a", at("Download").string()}).output, ".\n..\n.nomedia\na.txt\nb.txt\n");
    EXPECT_EQ(tool("cat", {at("Download/a.txt").string()}).output, "alpha");
    EXPECT_EQ(tool("ls", {at("SD card").string()}).output, "Photos\n");

    // The size is 3 MiB plus 11 bytes, so the transfer ends with a short tail.
    const std::string big = randomBytes(3 * 1024 * 1024 + 11, 1);
    writeAll(directory / "big.bin", big);
    ASSERT_EQ(tool("cp", {(directory / "big.bin").string(), at("Documents/big.bin").string()}).status, 0);
    EXPECT_EQ(bridge->contents("/sdcard/Documents/big.bin"), big);
    ASSERT_EQ(tool("mkdir", {at("Documents/New").string()}).status, 0);
    ASSERT_EQ(tool("mv", {at("Download/a.txt").string(), at("Documents/New/a.txt").string()}).status, 0);
    ASSERT_EQ(tool("mv", {at("Documents/big.bin").string(), at("Documents/big2.bin").string()}).status, 0);
    ASSERT_EQ(tool("cp", {at("Documents/big2.bin").string(), (directory / "back.bin").string()}).status, 0);
    EXPECT_EQ(readAll(directory / "back.bin"), big);
    ASSERT_EQ(tool("rm", {at("Documents/New/a.txt").string()}).status, 0);
    ASSERT_EQ(tool("rmdir", {at("Documents/New").string()}).status, 0);
    EXPECT_EQ(tool("ls", {at("Documents").string()}).output, "big2.bin\n");

    // The list pins every change request in order, including two write requests for the single cp.
    // The moves name the phone paths, not the mounted ones.
    EXPECT_EQ(bridge->changeRequests(), (std::vector<std::string>{
                                            "write /sdcard/Documents/big.bin",
                                            "write /sdcard/Documents/big.bin",
                                            "mkdir /sdcard/Documents/New",
                                            "move /sdcard/Download/a.txt /sdcard/Documents/New/a.txt",
                                            "move /sdcard/Documents/big.bin /sdcard/Documents/big2.bin",
                                            "delete /sdcard/Documents/New/a.txt",
                                            "delete /sdcard/Documents/New",
                                        }));
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, FilesOfSeveralMegabytesGoBothWaysByteForByte) {
    const std::string onPhone = randomBytes(5 * 1024 * 1024 + 3, 2); // six chunks, the last one short
    writeAll(directory / "phone.bin", onPhone);
    bridge->fileFrom("/sdcard/DCIM/Camera/video.mp4", directory / "phone.bin");
    start();
    // This reads the whole file back through the mount in one go. Any chunk lost or misplaced
    // across the six chunks would make the comparison fail.
    EXPECT_EQ(readAll(at("DCIM/Camera/video.mp4")), onPhone);

    // Written through one open file in pieces of every size, and overwritten in the middle.
    std::string written = randomBytes(4 * 1024 * 1024 + 1, 3);
    {
        std::ofstream out(at("Download/upload.bin"), std::ios::binary);
        // The piece sizes grow as 1, 4, 13, 40, 121 and so on, starting at offsets 0, 1, 5, 18,
        // 58. The min() clips the last piece to what remains, so exactly the 4 MiB + 1 bytes are
        // written.
        for (std::size_t offset = 0, piece = 1; offset < written.size();
             offset += piece, piece = piece * 3 + 1) {
            out.write(written.data() + offset,
                      static_cast<std::streamsize>(std::min(piece, written.size() - offset)));
        }
        // Seeking back after everything is written means the write at offset 1000 lands on data
        // that is already there. It must overwrite, not append.
        out.seekp(1000);
        out.write("middle", 6);
    }
    // The expected bytes get the same six-byte overwrite at offset 1000, so the size stays the
    // same.
    written.replace(1000, 6, "middle");
    EXPECT_EQ(bridge->contents("/sdcard/Download/upload.bin"), written);
    std::size_t announced = 0;
    for (const auto& request : bridge->requests()) {
        if (request.value("op", "") == "write" &&
            request.value("path", "") == "/sdcard/Download/upload.bin") {
            // Each later write request for the file replaces the earlier value, so the size of the
            // last announcement is what gets checked.
            announced = request.value("size", std::size_t(0));
        }
    }
    // The final announced size must be the full length. The middle overwrite must not have shrunk
    // or grown the file.
    EXPECT_EQ(announced, written.size());
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, WhatProtectionRefusesIsNotPermittedAndSendsNothing) {
    bridge->file("/sdcard/Documents/x.txt", "x");
    bridge->file("/sdcard/Documents/Sub/inside.txt", "inside");
    start();
    struct Refusal {
        std::string program;
        std::vector<std::string> arguments;
    };
    const std::vector<Refusal> refusals = {
        {"mv", {at("Internal storage/Android").string(), at("Internal storage/Droid").string()}},
        {"rmdir", {at("Internal storage/Android").string()}},
        {"mv", {at("Documents/x.txt").string(), at("Internal storage/Download").string()}},
        {"mv", {at("Documents/x.txt").string(), at("Internal storage/Pictures").string()}},
        {"mv", {at("Download").string(), at("Documents/Download").string()}},
        {"rmdir", {at("Music").string()}},
        {"mkdir", {at("Newly made").string()}},
        {"touch", {at("new.txt").string()}},
        {"mv", {at("Documents/x.txt").string(), at("x.txt").string()}},
        {"ln", {at("Documents/x.txt").string(), at("Documents/y.txt").string()}},
        {"ln", {"-s", "x.txt", at("Documents/link").string()}},
    };
    // Each refusal must fail with EPERM's message. The failure output shows the tool and its last
    // argument, so the line that failed is plain.
    for (const Refusal& refusal : refusals) {
        const auto result = tool(refusal.program, refusal.arguments);
        EXPECT_NE(result.status, 0) << refusal.program << " " << refusal.arguments.back() << result.error;
        EXPECT_NE(result.error.find("Operation not permitted"), std::string::npos)
            << refusal.program << " " << refusal.arguments.back() << ": " << result.error;
    }
    // A folder with contents is never removed by rmdir: the phone would take its contents with it.
    const auto notEmpty = tool("rmdir", {at("Documents/Sub").string()});
    EXPECT_NE(notEmpty.error.find("Directory not empty"), std::string::npos) << notEmpty.error;
    // None of the refused operations reached the phone as a change request.
    EXPECT_EQ(bridge->changeRequests(), std::vector<std::string>{});
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, FailuresOfTheDeviceBecomeErrnoValuesAndMessages) {
    start();
    ASSERT_EQ(tool("ls", {at("Download").string()}).status, 0);
    bridge->refuse("read", "/sdcard/Download/a.txt", "denied");
    bridge->refuse("read", "/sdcard/Download/b.txt", "access");
    // A read refused by the phone shows up to the tool as EIO. The program then prints one stderr
    // line with the mounted path and a message that depends on the refusal's reason.
    const auto denied = tool("cat", {at("Download/a.txt").string()});
    EXPECT_NE(denied.error.find("Input/output error"), std::string::npos) << denied.error;
    EXPECT_EQ(files->readErrorLine(), "Tovi Files: open " + at("Download/a.txt").string() +
                                          ": Tovi can't reach that folder on the device.");
    EXPECT_NE(tool("cat", {at("Download/b.txt").string()}).status, 0);
    EXPECT_EQ(files->readErrorLine(), "Tovi Files: open " + at("Download/b.txt").string() +
                                          ": Allow Tovi to reach files on the device, then try again.");
    // The refusals are cleared here, so the offline case that follows is about being offline
    // alone.
    bridge->heal();

    bridge->offline(true);
    const auto offline = tool("ls", {at("Documents").string()});
    // An offline phone is reported as EHOSTDOWN.
    EXPECT_NE(offline.error.find("Host is down"), std::string::npos) << offline.error;
    bridge->offline(false);

    struct Name {
        std::string name;
        std::string error;
    };
    // The three names map to different errors. Bytes that are not valid UTF-8 give EILSEQ, a
    // 256-character name gives ENAMETOOLONG, and a name of spaces only gives EINVAL.
    for (const Name& name :
         {Name{"bad\xff.txt", "Invalid or incomplete multibyte or wide character"},
          Name{std::string(256, 'n'), "File name too long"}, Name{"   ", "Invalid argument"}}) {
        const auto result = tool("touch", {at("Download/" + name.name).string()});
        EXPECT_NE(result.error.find(name.error), std::string::npos) << result.error;
    }
    bridge->refuse("mkdir", "/sdcard/Documents/Taken", "exists");
    EXPECT_NE(tool("mkdir", {at("Documents/Taken").string()}).error.find("File exists"), std::string::npos);
    // Only the mkdir reached the bridge. The three bad names were turned away before any request
    // was sent.
    EXPECT_EQ(bridge->changeRequests(), (std::vector<std::string>{"mkdir /sdcard/Documents/Taken"}));
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, AnUnreachableBridgeFailsFastAndTheNextRequestReachesItAgain) {
    start();
    bridge->listen(false);
    const auto unreachable = tool("ls", {at("Documents").string()});
    // Once the bridge stops listening, requests fail with EHOSTDOWN instead of waiting.
    EXPECT_NE(unreachable.error.find("Host is down"), std::string::npos) << unreachable.error;
    EXPECT_NE(tool("cat", {at("Download/a.txt").string()}).status, 0);
    bridge->listen(true);
    // After the bridge listens again, the same running program reads the file without a restart.
    EXPECT_EQ(tool("cat", {at("Download/a.txt").string()}).output, "alpha");
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, AChangePassOnSIGUSR1ShowsNewChangedAndRemovedPhoneFiles) {
    start();
    // This reads and lists first, so the program holds the old contents before the phone changes.
    ASSERT_EQ(tool("cat", {at("Download/a.txt").string()}).output, "alpha");
    ASSERT_EQ(tool("ls", {at("Download").string()}).output, "a.txt\nb.txt\n");
    EXPECT_EQ(bridge->count("changes"), 0u) << "with --poll-seconds 0 only SIGUSR1 asks";

    bridge->file("/sdcard/Download/a.txt", "alpha, changed on the phone");
    bridge->file("/sdcard/Download/c.txt", "charlie");
    bridge->remove("/sdcard/Download/b.txt");
    files->signal(SIGUSR1);
    // Passes run one at a time: once a second one asks the phone, the first has ended.
    while (bridge->count("changes") < 1) {
        ASSERT_FALSE(files->hasEnded());
        std::this_thread::sleep_for(5ms);
    }
    // A second signal, waited for until the count reaches 2, proves the first pass has ended.
    // Without it, the checks below could run during the pass.
    files->signal(SIGUSR1);
    while (bridge->count("changes") < 2) {
        ASSERT_FALSE(files->hasEnded());
        std::this_thread::sleep_for(5ms);
    }
    struct stat attributes {};
    ASSERT_EQ(::stat(at("Download/a.txt").c_str(), &attributes), 0);
    // The new contents are 27 bytes long, so stat must see the changed size and not the old 5.
    EXPECT_EQ(attributes.st_size, 27);
    EXPECT_EQ(tool("cat", {at("Download/a.txt").string()}).output, "alpha, changed on the phone");
    EXPECT_EQ(tool("ls", {at("Download").string()}).output, "a.txt\nc.txt\n");
    // The removed b.txt must no longer be found.
    EXPECT_NE(::stat(at("Download/b.txt").c_str(), &attributes), 0);
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, ThumbnailsAreExtendedAttributes) {
    bridge->file("/sdcard/DCIM/Camera/photo.jpg", "jpeg");
    bridge->thumbnail("/sdcard/DCIM/Camera/photo.jpg", 500);
    bridge->file("/sdcard/DCIM/Camera/huge.jpg", "jpeg");
    bridge->thumbnail("/sdcard/DCIM/Camera/huge.jpg", 70'000);
    start();
    const std::string photo = at("DCIM/Camera/photo.jpg").string();
    std::vector<char> image(1000);
    // The 1000-byte buffer holds the 500-byte thumbnail, so getxattr returns its exact length.
    ASSERT_EQ(::getxattr(photo.c_str(), "user.tovi.thumbnail.256", image.data(), image.size()), 500);
    EXPECT_EQ(image[1], static_cast<char>(7 + 256));
    // errno is cleared first, so a leftover value cannot make the E2BIG check pass.
    errno = 0;
    // This asks for the size only. A 70,000-byte thumbnail is over Linux's 64 KiB limit for an
    // attribute value, so the call fails with E2BIG.
    EXPECT_EQ(::getxattr(at("DCIM/Camera/huge.jpg").c_str(), "user.tovi.thumbnail.256", nullptr, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    // A file with no thumbnail answers ENODATA.
    EXPECT_EQ(::getxattr(at("Download/a.txt").c_str(), "user.tovi.thumbnail.256", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(stop(), 0);
}

TEST_F(FilesProgramTest, EveryEndSavesTheIndexAndLeavesNoMount) {
    struct End {
        const char* how;
        std::function<void()> end;
    };
    const std::vector<End> ends = {
        {"SIGTERM", [this] { files->signal(SIGTERM); }},
        {"SIGINT", [this] { files->signal(SIGINT); }},
        {"an unmount", [this] { ::umount2(mountpoint.c_str(), MNT_DETACH); }},
    };
    for (const End& end : ends) {
        // Removing the index first means that finding it afterwards proves this run saved it.
        std::filesystem::remove(indexFile());
        start();
        // start() reports failure with an ASSERT that only returns from start, so the loop stops
        // here.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(tool("ls", {at("Download").string()}).status, 0) << end.how;
        // A detached unmount from outside has to end the program with status 0, just as the two
        // signals do.
        end.end();
        EXPECT_EQ(files->wait(), 0) << end.how;
        EXPECT_FALSE(tovi::testing::isMountPoint(mountpoint)) << end.how;
        ASSERT_TRUE(std::filesystem::exists(indexFile())) << end.how;
        const nlohmann::json index = savedIndex();
        EXPECT_TRUE(index["folders"].contains("/sdcard/Download")) << end.how;
        // The listed file must have an identifier 36 characters long in the saved index.
        EXPECT_EQ(index["ids"].value("/sdcard/Download/a.txt", "").size(), 36u) << end.how;
    }
}

TEST_F(FilesProgramTest, IdentifiersStayStableAcrossARestart) {
    start();
    ASSERT_EQ(tool("ls", {at("Download").string()}).status, 0);
    ASSERT_EQ(stop(), 0);
    const nlohmann::json first = savedIndex();
    start();
    ASSERT_EQ(tool("ls", {at("Download").string()}).status, 0);
    ASSERT_EQ(tool("mv", {at("Download/a.txt").string(), at("Download/renamed.txt").string()}).status, 0);
    ASSERT_EQ(stop(), 0);
    const nlohmann::json second = savedIndex();
    // An untouched file keeps its identifier across the restart.
    EXPECT_EQ(second["ids"]["/sdcard/Download/b.txt"], first["ids"]["/sdcard/Download/b.txt"]);
    // A rename moves the old identifier to the new path, so renamed.txt carries a.txt's first
    // identifier.
    EXPECT_EQ(second["ids"]["/sdcard/Download/renamed.txt"], first["ids"]["/sdcard/Download/a.txt"]);
}

// `ls -l` of a big folder lists it, and each folder on its way, once: the listings stay fresh while the
// kernel keeps asking about their entries, however long the sweep takes.
TEST_F(FilesProgramTest, LsLOfABigFolderListsEachFolderOnce) {
    bridge->command({{"do", "many"}, {"path", "/sdcard/Download/many"}, {"count", 20'000}, {"digits", 5}});
    start();
    // Requests from startup are forgotten, so only the listings caused by ls -l are counted.
    bridge->forgetRequests();
    const Subprocess::Result listed = tool("ls", {"-l", at("Download/many").string()});
    ASSERT_EQ(listed.status, 0);
    const std::vector<std::string> lines = tovi::testing::linesOf(listed.output);
    // ls -l prints a "total" line and then one line per entry: 1 + 20,000.
    ASSERT_EQ(lines.size(), 20'001U);
    // The first entry must be a regular file that its owner can read.
    EXPECT_TRUE(lines[1].starts_with("-r")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" IMG_00000.jpg")) << lines[1];
    std::map<std::string, int> listings;
    for (const nlohmann::json& request : bridge->requests()) {
        if (request.value("op", "") == "list") {
            ++listings[request.value("path", "")];
        }
    }
    EXPECT_EQ(listings["/sdcard/Download/many"], 1);
    // Every folder listed on the way, as well as the big one, must have been listed once.
    for (const auto& [folder, count] : listings) {
        EXPECT_EQ(count, 1) << folder;
    }
}

TEST_F(FilesProgramTest, TheCacheIsEmptiedAtStart) {
    // A stale file is placed in the Files cache before start, so its absence afterwards shows that
    // start emptied it.
    std::filesystem::create_directories(directory / "cache" / "Files");
    writeAll(directory / "cache" / "Files" / "stale", "stale");
    start();
    EXPECT_FALSE(std::filesystem::exists(directory / "cache" / "Files" / "stale"));
    EXPECT_EQ(stop(), 0);
}

TEST(FilesProgramUsage, UsageErrorsEndWithOneLineAndStatus2) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "Tovi Files: --domain is required."},
        {{"--domain", "tovi.X", "--display-name", "P"}, "Tovi Files: --mountpoint is required."},
        {{"--domain", "tovi.X", "--display-name", "P", "--mountpoint", "/m", "--poll-seconds", "-1"},
         "Tovi Files: --poll-seconds takes a whole number of seconds from 0 to 86400."},
        {{"--domain", "tovi.X", "--domain", "tovi.Y"}, "Tovi Files: --domain is given twice."},
        {{"--domain"}, "Tovi Files: --domain needs a value."},
        {{"--verbose"},
         "Tovi Files: Unknown option --verbose; the options are --domain, --display-name, "
         "--mountpoint, --group-container, --state-dir, --cache-dir, --cache-limit and --poll-seconds."},
        {{"--domain", "tovi.X", "--display-name", "P", "--mountpoint", "/m", "--cache-limit", "2G"},
         "Tovi Files: --cache-limit takes a whole number of bytes."},
    };
    // Each bad command line must end with status 2, exactly one stderr line and nothing on stdout.
    // The cases also pin which error wins: a repeated --domain is reported before the missing
    // options.
    for (const Case& c : cases) {
        const auto result = Subprocess::run(tovi::testing::programPath("Tovi Files"),
                                            Subprocess::Options{c.arguments, {}, false, false, {}});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, c.line + "\n");
        EXPECT_EQ(result.output, "");
    }
}
