/*
 * Drives MountHost end to end: each test enters a private mount namespace, mounts the host over a
 * FakeExtension tree, and works on the mountpoint through ordinary system calls. Results are
 * checked in three ways: the errno values and bytes that the calls return, the extension's logs of
 * calls and changes, and the lines the host reports. The host's clock is a ManualClock, so listing
 * lifetimes pass only when a test advances it. Kernel time-outs of an hour stop the kernel from
 * asking again on its own. Two derived fixtures change this setting: one keeps a 10,000-byte cache
 * and watches its files with inotify, the other turns the kernel's time-outs off.
 */
#include "ToviFiles/Mount/MountHost.hpp"

#include "FakeExtension.hpp"
#include "FilesBridge/Bytes.hpp"
#include "FilesBridge/PrivateMounts.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "TemporaryDirectory.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tovi::fileprovider;
using tovi::fileprovider::testing::FakeExtension;

namespace {

// The capabilities given to the two folders at the root of the tree.
const ItemCapabilities placeCapabilities(3);

using tovi::testing::randomBytes;
using tovi::testing::readAll;

// The errno of a call that answers -1 (or a null pointer) on failure, or 0.
template <typename Call>
int errorOf(Call call) {
    errno = 0;
    const auto result = call();
    // opendir answers a pointer, null on failure; the other calls tested answer a negative number.
    if constexpr (std::is_pointer_v<decltype(result)>) {
        return result == nullptr ? errno : 0;
    } else {
        return result < 0 ? errno : 0;
    }
}

// A set, so the order of the folder's entries does not matter to comparisons.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Whether thread `thread` of this process sleeps in system call `call` (as /proc tells).
bool asleepIn(pid_t thread, long call) {
    // While a thread sleeps in a system call, the first field of this file is that call's number.
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string line;
    // A thread of 0 means the reader has not stored its identifier yet. The trailing space stops
    // one call number from matching a longer one that starts with the same digits.
    return thread != 0 && std::getline(file, line) && line.starts_with(std::to_string(call) + " ");
}

// Writes `bytes` through one open file, then closes it; answers the errno of the close, or 0.
int writeFile(const std::filesystem::path& file, const std::string& bytes,
              int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    // The close's errno is what matters: the host uploads at flush, so a failed upload first shows
    // there.
    const int descriptor = ::open(file.c_str(), flags, 0644);
    if (descriptor < 0) {
        return errno;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put =
            ::write(descriptor, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (put <= 0) {
            ::close(descriptor);
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return errorOf([&] { return ::close(descriptor); });
}

class MountHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mount made below stays in this namespace and goes with it.
        tovi::testing::enterPrivateMountNamespace();
        // A fatal failure inside the helper only returns from the helper, so SetUp must stop here
        // itself.
        ASSERT_FALSE(HasFatalFailure());
        // HangGuard is made before the host and reset after it.
        guard = std::make_unique<tovi::testing::HangGuard>(directory.path());
        // The tree holds two places at the root, "Download" with a.txt and b.txt, and "Internal
        // storage" with Android/x.
        extension = std::make_unique<FakeExtension>(domain);
        extension->addFolder("/Download", placeCapabilities);
        extension->addFolder("/Internal storage", placeCapabilities);
        extension->addFolder("/Internal storage/Android");
        extension->addFile("/Internal storage/Android/x", "x");
        extension->addFile("/Download/a.txt", "alpha");
        extension->addFile("/Download/b.txt", "bravo");
        mountpoint = directory / "mount";
        std::filesystem::create_directories(mountpoint);
        MountOptions options;
        options.mountpoint = mountpoint;
        // The mount's source string, which the root test reads back from the mount table.
        options.source = "Anna's Phone, 2";
        options.cacheDirectory = directory / "cache";
        options.cacheLimit = cacheLimit;
        // The kernel keeps what it learns for an hour, so only the host's invalidations can make it look
        // again.
        options.entryTimeout = kernelTimeout;
        options.attributeTimeout = kernelTimeout;
        options.negativeTimeout = kernelTimeout;
        // An hour, so a listing stays fresh within a test until the clock is advanced past it.
        options.listingLifetime = 1h;
        options.clock = &clock;
        options.report = [this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        };
        host = std::make_unique<MountHost>(*extension, domain, options);
        host->mount();
        // The callback fulfils `ended` when the host stops; the test of an unmount from outside
        // waits on it.
        host->start([this] { ended.set_value(); });
    }

    void TearDown() override {
        // The host goes first: it was built over *extension and must not outlive it.
        host.reset();
        extension.reset();
        guard.reset();
    }

    std::filesystem::path at(const std::string& relative) const { return mountpoint / relative; }

    std::vector<std::string> reported() {
        std::lock_guard lock(linesMutex);
        return lines;
    }

    Domain domain{"tovi.TEST", "Anna's Phone, 2"};
    // Unset here; the small-cache fixture sets it in its constructor, which runs before SetUp
    // reads it.
    std::optional<std::uintmax_t> cacheLimit;
    std::chrono::duration<double> kernelTimeout = 1h;
    tovi::testing::TemporaryDirectory directory;
    std::filesystem::path mountpoint;
    tovi::dispatch::ManualClock clock;
    std::unique_ptr<tovi::testing::HangGuard> guard;
    std::unique_ptr<FakeExtension> extension;
    std::unique_ptr<MountHost> host;
    std::promise<void> ended;
    std::mutex linesMutex;
    std::vector<std::string> lines;
};

// A mount whose content cache holds 10,000 bytes.
class MountHostSmallCacheTest : public MountHostTest {
protected:
    // Three 4,000-byte files do not fit together in 10,000 bytes, but two do.
    MountHostSmallCacheTest() { cacheLimit = 10'000; }

    void SetUp() override {
        MountHostTest::SetUp();
        // Done after the base SetUp, so the Files folder exists when the watch is added on it.
        // IN_CLOSE wakes settle whenever a descriptor on cached contents is closed.
        closes = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(closes, 0);
        ASSERT_GE(::inotify_add_watch(closes, files().c_str(), IN_CLOSE), 0);
    }

    void TearDown() override {
        ::close(closes);
        MountHostTest::TearDown();
    }

    std::filesystem::path files() const { return directory / "cache" / "Files"; }

    std::uintmax_t cachedBytes() const {
        std::uintmax_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(files())) {
            // Sums only the entries directly in Files, which the tests compare with the
            // 10,000-byte limit.
            bytes += entry.file_size();
        }
        return bytes;
    }

    // Descriptors of this process (the host's among them) open on cached contents.
    std::size_t openCachedFiles() const {
        std::size_t count = 0;
        // The host runs in this process, so its descriptors on cached files show up here too.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(entry.path(), error);
            count += !error && target.parent_path() == files() ? 1 : 0;
        }
        return count;
    }

    // A reader has all the bytes a moment before the download moves into the cache, which then makes room;
    // and the kernel releases a file that was read after close() has returned, when the host lets go of its
    // cached contents. This waits until the host has answered every download's completion, room made, and
    // holds the contents of no file but those the test keeps open (`heldOpen`). The time limit only stops a
    // hung test.
    void settle() {
        extension->waitUntilFetchesAnswered();
        // A file left in Downloads means a transfer has not moved into the cache.
        EXPECT_TRUE(std::filesystem::is_empty(directory / "cache" / "Downloads")) << "a download did not end";
        while (openCachedFiles() > heldOpen) {
            pollfd closed{closes, POLLIN, 0};
            // Each close event wakes the loop to count again; 120s without one fails the test.
            ASSERT_EQ(::poll(&closed, 1, 120'000), 1) << "the host kept cached contents open";
            char events[4096];
            // The events are drained but not read: they serve only to wake the loop.
            ASSERT_GT(::read(closes, events, sizeof events), 0);
        }
    }

    std::string read(const std::string& relative) {
        std::string bytes = readAll(at(relative));
        // Settling after each read lets the next cache figures see the host at rest.
        settle();
        return bytes;
    }

    long fetches(const std::string& path) const {
        const auto calls = extension->calls();
        // Each download of the path leaves one "fetch <path>" line in the log.
        return std::count(calls.begin(), calls.end(), "fetch " + path);
    }

    int closes = -1;          // inotify: descriptors closed on cached contents
    std::size_t heldOpen = 0; // files the test keeps open
};

// Seeds 7, 8 and 9 give three different 4,000-byte files, so a wrong file's bytes cannot pass.
TEST_F(MountHostSmallCacheTest, TheCacheDropsWhatNoOpenFileHoldsAndFetchesItAgainWhenRead) {
    std::map<std::string, std::string> contents;
    for (const char* name : {"one", "two", "three"}) {
        contents[name] = randomBytes(4'000, static_cast<unsigned>(contents.size()) + 7);
        extension->addFile("/Download/" + std::string(name) + ".bin", contents[name]);
    }
    // Read whole through a file that stays open.
    const int one = ::open(at("Download/one.bin").c_str(), O_RDONLY);
    ASSERT_GE(one, 0);
    heldOpen = 1;
    // Reads through the descriptor kept open, so the host sees that one open file throughout; it
    // stops early on 0 or an error and answers what it got.
    const auto readOpen = [one] {
        std::string bytes(4'000, '\0');
        std::size_t done = 0;
        for (ssize_t got = 0; done < bytes.size(); done += static_cast<std::size_t>(got)) {
            got = ::pread(one, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (got <= 0) {
                break;
            }
        }
        return bytes.substr(0, done);
    };
    EXPECT_EQ(readOpen(), contents["one"]);
    settle();
    EXPECT_EQ(read("Download/two.bin"), contents["two"]);
    EXPECT_EQ(read("Download/three.bin"), contents["three"]);
    // One is open, so two, the least recently used of the others, made room for three.
    EXPECT_LE(cachedBytes(), 10'000U);
    // Two was evicted, so it is fetched a second time; three, now the least recently used file not
    // held open, makes room for it.
    EXPECT_EQ(read("Download/two.bin"), contents["two"]);
    EXPECT_EQ(fetches("/Download/two.bin"), 2);
    EXPECT_LE(cachedBytes(), 10'000U);
    EXPECT_EQ(readOpen(), contents["one"]);
    EXPECT_EQ(fetches("/Download/one.bin"), 1) << "an open file's contents stay";

    ::close(one);
    heldOpen = 0;
    settle(); // the host lets go of one's contents only when the kernel's release comes
    EXPECT_EQ(read("Download/three.bin"), contents["three"]);
    EXPECT_EQ(fetches("/Download/three.bin"), 2);
    EXPECT_EQ(read("Download/one.bin"), contents["one"]);
    EXPECT_EQ(fetches("/Download/one.bin"), 2) << "closed, it was the least recently used";
    EXPECT_LE(cachedBytes(), 10'000U);
}

} // namespace

TEST_F(MountHostTest, TheRootShowsThePlacesAndTakesNothingNew) {
    EXPECT_EQ(namesIn(mountpoint), (std::set<std::string>{"Download", "Internal storage"}));
    EXPECT_TRUE(std::filesystem::is_directory(at("Download")));
    EXPECT_EQ(tovi::testing::mountSource(mountpoint), "Anna's Phone, 2");

    // The root takes no new item of any kind, and none of these refusals reach the extension.
    EXPECT_EQ(errorOf([&] { return ::mkdir(at("New").c_str(), 0755); }), EPERM);
    EXPECT_EQ(errorOf([&] { return ::open(at("new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }), EPERM);
    EXPECT_EQ(errorOf([&] { return ::rename(at("Download/a.txt").c_str(), at("a.txt").c_str()); }), EPERM);
    // Links, symbolic links and FIFOs are refused even inside a place.
    EXPECT_EQ(errorOf([&] { return ::link(at("Download/a.txt").c_str(), at("Download/c.txt").c_str()); }),
              EPERM);
    EXPECT_EQ(errorOf([&] { return ::symlink("a.txt", at("Download/l").c_str()); }), EPERM);
    EXPECT_EQ(errorOf([&] { return ::mkfifo(at("Download/f").c_str(), 0644); }), EPERM);
    EXPECT_TRUE(extension->changes().empty());

    struct statvfs figures {};
    ASSERT_EQ(::statvfs(mountpoint.c_str(), &figures), 0);
    // The mount reports at least 1e12 bytes available.
    EXPECT_GE(static_cast<double>(figures.f_bavail) * figures.f_frsize, 1e12);
}

TEST_F(MountHostTest, ReadingDownloadsOnceAndServesTheCacheWhileTheVersionHolds) {
    // 3 MiB plus 17 bytes, so the file ends part-way through a block.
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
    extension->addFile("/Download/big.bin", big);
    EXPECT_EQ(readAll(at("Download/a.txt")), "alpha");
    EXPECT_EQ(readAll(at("Download/big.bin")), big);
    EXPECT_EQ(readAll(at("Download/a.txt")), "alpha");
    const auto calls = extension->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetch /Download/a.txt"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetch /Download/big.bin"), 1);
}

TEST_F(MountHostTest, FilesAFreshListingHoldsAreStatedAndReadWithoutAskingTheExtension) {
    // Counts how many times one exact line appears in the extension's call log.
    const auto asked = [this](const std::string& call) {
        const auto calls = extension->calls();
        return std::count(calls.begin(), calls.end(), call);
    };
    EXPECT_EQ(namesIn(at("Download")), (std::set<std::string>{"a.txt", "b.txt"}));
    struct stat attributes {};
    // Three rounds of stat and read after one listing: the listing answers the stats and the cache
    // serves the reads.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::stat(at("Download/a.txt").c_str(), &attributes), 0);
        EXPECT_EQ(attributes.st_size, 5);
        EXPECT_EQ(readAll(at("Download/a.txt")), "alpha");
    }
    EXPECT_EQ(asked("item /Download/a.txt"), 0);
    EXPECT_EQ(asked("fetch /Download/a.txt"), 1);

    // Once the listing is old (its lifetime and the kernel's time-out after it last answered), an open asks
    // again: the file may have changed meanwhile.
    clock.advance(3h);
    EXPECT_EQ(readAll(at("Download/a.txt")), "alpha");
    EXPECT_EQ(asked("item /Download/a.txt"), 1);
}

// A huge folder: every entry is read with its name and its type, and a program that then looks at entries
// gets their attributes from the listing held, without asking the extension.
TEST_F(MountHostTest, AHugeFolderIsReadWithNamesAndTypesAndItsEntriesLookedUpFromTheListing) {
    extension->addFolder("/Download/huge");
    std::map<std::string, unsigned char> expected;
    // Every tenth entry (index 0, 10, ... 1090) is a folder, 110 in all; file i holds i bytes, so
    // its size names it.
    for (int index = 0; index < 1100; ++index) {
        const std::string name = (index % 10 == 0 ? "folder " : "file ") + std::to_string(index);
        if (index % 10 == 0) {
            extension->addFolder("/Download/huge/" + name);
        } else {
            extension->addFile("/Download/huge/" + name, std::string(static_cast<std::size_t>(index), 'x'));
        }
        expected[name] = index % 10 == 0 ? DT_DIR : DT_REG;
    }
    std::map<std::string, unsigned char> read;
    DIR* folder = ::opendir(at("Download/huge").c_str());
    ASSERT_NE(folder, nullptr);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            // emplace fails on a name already read, catching entries served twice.
            EXPECT_TRUE(read.emplace(name, entry->d_type).second) << name << " twice";
        }
    }
    ::closedir(folder);
    EXPECT_EQ(read, expected);

    // Nothing after this point should reach the extension.
    const auto before = extension->calls().size();
    for (const int index : {1, 555, 1099}) {
        struct stat attributes {};
        const std::string name = "file " + std::to_string(index);
        ASSERT_EQ(::stat(at("Download/huge/" + name).c_str(), &attributes), 0) << name;
        EXPECT_TRUE(S_ISREG(attributes.st_mode));
        EXPECT_EQ(attributes.st_size, index);
    }
    struct stat attributes {};
    ASSERT_EQ(::stat(at("Download/huge/folder 550").c_str(), &attributes), 0);
    EXPECT_TRUE(S_ISDIR(attributes.st_mode));
    EXPECT_EQ(extension->calls().size(), before);
}

namespace {

// A mount whose kernel keeps nothing it is told, as during a sweep of a big folder that takes longer than its
// time-outs.
class MountHostSweepTest : public MountHostTest {
protected:
    // Set in the constructor so that SetUp already mounts with zero time-outs.
    MountHostSweepTest() { kernelTimeout = 0s; }

    void SetUp() override {
        MountHostTest::SetUp();
        extension->addFolder("/Download/huge");
        for (int index = 0; index < entries; ++index) {
            extension->addFile("/Download/huge/" + name(index),
                               std::string(static_cast<std::size_t>(index), 'x'));
        }
    }

    static std::string name(int index) { return "file " + std::to_string(index); }

    // How often each folder was listed since `from` (an index into the extension's calls).
    std::map<std::string, long> listingsSince(std::size_t from) const {
        std::map<std::string, long> listed;
        const auto calls = extension->calls();
        for (std::size_t at = from; at < calls.size(); ++at) {
            if (calls[at].starts_with("list ")) {
                // Calls read "list <path>"; dropping the five characters of "list " keeps the
                // path.
                ++listed[calls[at].substr(5)];
            }
        }
        return listed;
    }

    // Stats every entry of the folder open as `folder`, each looked up by the host, with the host's clock
    // moving on by most of a listing's lifetime from one to the next.
    void sweep(int folder) {
        for (int index = 0; index < entries; ++index) {
            // 40 minutes is less than the 1h lifetime, yet 1,100 steps make over 700 hours in all.
            clock.advance(40min);
            struct stat attributes {};
            // Relative to the folder's descriptor, and with nothing kept by the kernel, each entry
            // is looked up by the host.
            ASSERT_EQ(::fstatat(folder, name(index).c_str(), &attributes, AT_SYMLINK_NOFOLLOW), 0)
                << name(index);
            ASSERT_EQ(attributes.st_size, index);
        }
    }

    static constexpr int entries = 1100;
};

} // namespace

// A sweep that takes many times a listing's lifetime lists the folder once: the listing stays fresh while its
// entries are looked up, and a change on the phone still reaches it with the next change pass.
TEST_F(MountHostSweepTest, ABigFolderIsListedOnceForAWholeSweep) {
    // An O_PATH descriptor only names the folder: lookups through it open nothing for reading.
    const int path = ::open(at("Download/huge").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(path, 0);
    const std::size_t before = extension->calls().size();
    sweep(path);
    EXPECT_EQ(listingsSince(before), (std::map<std::string, long>{{"/Download/huge", 1}}));

    // Read as `ls -l` reads it: the opening lists it again, and nothing after that.
    const std::size_t opened = extension->calls().size();
    // Opening "." through the path descriptor gives one that can be read; fdopendir takes it, so
    // the path descriptor can be closed.
    DIR* folder = ::fdopendir(::openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::close(path);
    ASSERT_NE(folder, nullptr);
    int read = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // No generated name starts with a dot, so this skips only "." and "..".
        read += entry->d_name[0] == '.' ? 0 : 1;
    }
    EXPECT_EQ(read, entries);
    sweep(::dirfd(folder));
    ::closedir(folder);
    EXPECT_EQ(listingsSince(opened), (std::map<std::string, long>{{"/Download/huge", 1}}));

    // name(7) becomes 20 bytes long, a new file appears and name(8) is erased.
    extension->setContents("/Download/huge/" + name(7), "changed on the phone");
    extension->addFile("/Download/huge/new", "new");
    extension->erase("/Download/huge/" + name(8));
    extension->reportChanges({"/Download/huge/" + name(7), "/Download/huge/new"},
                             {"/Download/huge/" + name(8)});
    host->runChangePass();
    struct stat attributes {};
    ASSERT_EQ(::stat(at("Download/huge/" + name(7)).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 20);
    EXPECT_EQ(readAll(at("Download/huge/new")), "new");
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/huge/" + name(8)).c_str(), &attributes); }), ENOENT);
}

TEST_F(MountHostTest, NamesAreShownAsSpeltAndFoundExactlyThenCanonically) {
    // Kept as written in the listing; the precomposed spelling must still find it.
    const std::string decomposed = "Cafe\xCC\x81.txt"; // e + combining acute accent
    const std::string precomposed = "Caf\xC3\xA9.txt";
    extension->addFile("/Download/" + decomposed, "coffee");
    extension->addFile("/Download/.nomedia", "");
    // Names beginning with a dot are shown like any other.
    EXPECT_EQ(namesIn(at("Download")), (std::set<std::string>{"a.txt", "b.txt", decomposed, ".nomedia"}));
    EXPECT_EQ(readAll(at("Download/" + precomposed)), "coffee");

    struct stat attributes {};
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/missing.txt").c_str(), &attributes); }), ENOENT);
    // A name with a byte that cannot be decoded fails with EILSEQ, not ENOENT.
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/bad\xff.txt").c_str(), &attributes); }), EILSEQ);
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/" + std::string(256, 'n')).c_str(), &attributes); }),
              ENAMETOOLONG);
    struct Case {
        std::string name;
        int error;
    };
    // Each refused name is tried through mkdir, open with O_CREAT and rename, and each gets the
    // same errno.
    for (const Case& c :
         {Case{"   ", EINVAL}, Case{"\t", EINVAL}, Case{"\xE2\x80\x83", EINVAL}, // an em space
          Case{"bad\xC3", EILSEQ}, Case{std::string(256, 'n'), ENAMETOOLONG}}) {
        EXPECT_EQ(errorOf([&] { return ::mkdir(at("Download/" + c.name).c_str(), 0755); }), c.error)
            << c.name;
        EXPECT_EQ(errorOf([&] { return ::open(at("Download/" + c.name).c_str(), O_CREAT | O_WRONLY, 0644); }),
                  c.error)
            << c.name;
        EXPECT_EQ(
            errorOf([&] { return ::rename(at("Download/a.txt").c_str(), at("Download/" + c.name).c_str()); }),
            c.error)
            << c.name;
    }
    // None of the refused names reached the extension.
    EXPECT_TRUE(extension->changes().empty());
}

TEST_F(MountHostTest, AChangePassShowsNewChangedAndRemovedFiles) {
    struct stat attributes {};
    EXPECT_EQ(readAll(at("Download/a.txt")), "alpha");
    ASSERT_EQ(::stat(at("Download/b.txt").c_str(), &attributes), 0);
    // With the 1h time-out, the kernel now remembers that new.txt is missing; only the host's
    // invalidations can undo that.
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/new.txt").c_str(), &attributes); }), ENOENT);

    extension->setContents("/Download/a.txt", "alpha, changed");
    extension->addFile("/Download/new.txt", "new");
    extension->erase("/Download/b.txt");
    extension->reportChanges({"/Download/a.txt", "/Download/new.txt"}, {"/Download/b.txt"});
    host->runChangePass();

    ASSERT_EQ(::stat(at("Download/a.txt").c_str(), &attributes), 0);
    // "alpha, changed" is 14 bytes.
    EXPECT_EQ(attributes.st_size, 14);
    EXPECT_EQ(readAll(at("Download/a.txt")), "alpha, changed");
    EXPECT_EQ(readAll(at("Download/new.txt")), "new");
    EXPECT_EQ(errorOf([&] { return ::stat(at("Download/b.txt").c_str(), &attributes); }), ENOENT);
    // The listing the host holds was brought up to date by the pass, not listed again.
    const auto calls = extension->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "list /Download"), 1);
}

TEST_F(MountHostTest, WritesAreUploadedAtFlushOnlyWhenTheContentsChanged) {
    const std::string big = randomBytes(2 * 1024 * 1024 + 5, 2);
    ASSERT_EQ(writeFile(at("Download/new.bin"), big), 0);
    EXPECT_EQ(extension->contents("/Download/new.bin"), big);
    // 2 MiB plus 5 is 2,097,157 bytes; the new file is created first, then its contents are
    // uploaded.
    EXPECT_EQ(extension->changes(),
              (std::vector<std::string>{"create /Download/new.bin", "upload /Download/new.bin 2097157"}));

    ASSERT_EQ(writeFile(at("Download/a.txt"), "x"), 0);
    EXPECT_EQ(extension->contents("/Download/a.txt"), "x");
    // An append to the uploaded "x" sends "x!", so the host uploads the whole file, not only the
    // new byte.
    ASSERT_EQ(writeFile(at("Download/a.txt"), "!", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(extension->contents("/Download/a.txt"), "x!");
    EXPECT_EQ(readAll(at("Download/a.txt")), "x!");

    // Opened for writing, read and closed without a write: nothing goes to the phone.
    const auto before = extension->changes().size();
    const int descriptor = ::open(at("Download/b.txt").c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    char bytes[8];
    EXPECT_EQ(::read(descriptor, bytes, sizeof bytes), 5);
    // fsync uploads what was written; the close after it has nothing left to send.
    ASSERT_EQ(::pwrite(descriptor, "B", 1, 0), 1);
    ASSERT_EQ(::fsync(descriptor), 0);
    EXPECT_EQ(extension->contents("/Download/b.txt"), "Bravo");
    ASSERT_EQ(::close(descriptor), 0);
    // The fsync was the only upload: closing added no change.
    EXPECT_EQ(extension->changes().size(), before + 1);

    // A truncate without an open file is uploaded at once.
    ASSERT_EQ(::truncate(at("Download/b.txt").c_str(), 2), 0);
    // Worked through: "Bravo" cut to 2 bytes gives "Br", then to 0 gives the empty file.
    EXPECT_EQ(extension->contents("/Download/b.txt"), "Br");
    ASSERT_EQ(::truncate(at("Download/b.txt").c_str(), 0), 0);
    EXPECT_EQ(extension->contents("/Download/b.txt"), "");
    struct stat attributes {};
    ASSERT_EQ(::stat(at("Download/b.txt").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 0);
}

TEST_F(MountHostTest, AnUploadFailureReachesCloseAndLosesNothing) {
    // The first upload of a.txt fails; later uploads succeed.
    extension->failNext(
        "modify", std::make_exception_ptr(Error::cocoa(512, "The device couldn't do that. Try again.")));
    // The upload runs at close, so close answers EIO and the host reports the extension's message
    // with the path.
    EXPECT_EQ(writeFile(at("Download/a.txt"), "written"), EIO);
    EXPECT_EQ(reported(), (std::vector<std::string>{"Tovi Files: write " + at("Download/a.txt").string() +
                                                    ": The device couldn't do that. Try again."}));
    EXPECT_EQ(extension->contents("/Download/a.txt"), "alpha");
    // The written bytes wait for the next flush.
    EXPECT_EQ(readAll(at("Download/a.txt")), "written");
    // Opening without O_TRUNC and writing nothing still flushes the bytes that wait.
    ASSERT_EQ(writeFile(at("Download/a.txt"), "", O_WRONLY), 0);
    EXPECT_EQ(extension->contents("/Download/a.txt"), "written");
}

TEST_F(MountHostTest, FoldersRenamesAndRemovals) {
    ASSERT_EQ(::mkdir(at("Download/Sub").c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::is_directory(at("Download/Sub")));
    ASSERT_EQ(::rename(at("Download/a.txt").c_str(), at("Download/Sub/a2.txt").c_str()), 0);
    EXPECT_EQ(readAll(at("Download/Sub/a2.txt")), "alpha");
    EXPECT_FALSE(std::filesystem::exists(at("Download/a.txt")));
    // The rename reaches the extension as one move, not as a copy and a delete.
    EXPECT_EQ(extension->changes(), (std::vector<std::string>{"create /Download/Sub",
                                                              "move /Download/a.txt /Download/Sub/a2.txt"}));

    struct Refusal {
        const char* what;
        std::function<int()> call;
        int error;
    };
    const std::vector<Refusal> refusals = {
        {"rename onto an existing name",
         [&] { return ::rename(at("Download/b.txt").c_str(), at("Download/Sub/a2.txt").c_str()); }, EEXIST},
        {"rename without replacing",
         [&] {
             return ::renameat2(AT_FDCWD, at("Download/b.txt").c_str(), AT_FDCWD,
                                at("Download/Sub/a2.txt").c_str(), RENAME_NOREPLACE);
         },
         EEXIST},
        {"exchange",
         [&] {
             return ::renameat2(AT_FDCWD, at("Download/b.txt").c_str(), AT_FDCWD,
                                at("Download/Sub/a2.txt").c_str(), RENAME_EXCHANGE);
         },
         EINVAL},
        {"move a place",
         [&] { return ::rename(at("Download").c_str(), at("Internal storage/Download").c_str()); }, EPERM},
        {"rename a folder that stays where it is",
         [&] {
             return ::rename(at("Internal storage/Android").c_str(), at("Internal storage/Droid").c_str());
         },
         EPERM},
        {"unlink a folder", [&] { return ::unlink(at("Download/Sub").c_str()); }, EISDIR},
        {"rmdir a file", [&] { return ::rmdir(at("Download/b.txt").c_str()); }, ENOTDIR},
        {"rmdir a folder with contents", [&] { return ::rmdir(at("Download/Sub").c_str()); }, ENOTEMPTY},
        {"rmdir a place", [&] { return ::rmdir(at("Download").c_str()); }, EPERM},
        {"unlink a missing file", [&] { return ::unlink(at("Download/none").c_str()); }, ENOENT},
    };
    // Set before the loop runs the lambdas; the list above only describes the calls.
    extension->setImmovable("/Internal storage/Android");
    const auto changesBefore = extension->changes();
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(errorOf(refusal.call), refusal.error) << refusal.what;
    }
    // No refused call changed the extension's tree.
    EXPECT_EQ(extension->changes(), changesBefore);

    ASSERT_EQ(::unlink(at("Download/Sub/a2.txt").c_str()), 0);
    // Once its file is gone, Sub can be removed and goes from the extension as well.
    ASSERT_EQ(::rmdir(at("Download/Sub").c_str()), 0);
    EXPECT_FALSE(extension->exists("/Download/Sub"));
    EXPECT_EQ(namesIn(at("Download")), (std::set<std::string>{"b.txt"}));
}

TEST_F(MountHostTest, ErrorsOfTheExtensionBecomeErrnoValues) {
    struct Case {
        std::exception_ptr error;
        int expected;
        std::string line;
    };
    // Each error of the extension maps to one errno. Only the generic error with a message also
    // reports a line, which holds the path and that message.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(Error::provider(Error::noSuchItem)), ENOENT, ""},
        {std::make_exception_ptr(Error::provider(Error::serverUnreachable)), EHOSTDOWN, ""},
        {std::make_exception_ptr(Error::provider(Error::filenameCollision)), EEXIST, ""},
        {std::make_exception_ptr(Error::provider(Error::deletionRejected)), EPERM, ""},
        {std::make_exception_ptr(Error::provider(Error::excludedFromSync)), EPERM, ""},
        {std::make_exception_ptr(Error::cocoa(512, "Tovi can't reach that folder on the device.")), EIO,
         "Tovi Files: list " + at("Download").string() + ": Tovi can't reach that folder on the device."},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), ENOSPC, ""},
    };
    ASSERT_TRUE(std::filesystem::is_directory(at("Download")));
    for (const Case& c : cases) {
        {
            std::lock_guard lock(linesMutex);
            // Cleared for each case, so each case checks only its own lines.
            lines.clear();
        }
        extension->failNext("list", c.error);
        EXPECT_EQ(errorOf([&] { return ::opendir(at("Download").c_str()); }), c.expected) << c.expected;
        EXPECT_EQ(reported(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
    // Errors from creating and deleting map the same way as those from listing.
    extension->failNext("create", std::make_exception_ptr(Error::provider(Error::filenameCollision)));
    EXPECT_EQ(errorOf([&] { return ::mkdir(at("Download/Taken").c_str(), 0755); }), EEXIST);
    extension->failNext("delete", std::make_exception_ptr(Error::provider(Error::deletionRejected)));
    EXPECT_EQ(errorOf([&] { return ::unlink(at("Download/b.txt").c_str()); }), EPERM);
}

TEST_F(MountHostTest, ThumbnailsComeAsAnExtendedAttribute) {
    std::vector<std::byte> image(100);
    // Bytes 0 to 99, so any reordering or truncation of the image would show.
    for (std::size_t index = 0; index < image.size(); ++index) {
        image[index] = static_cast<std::byte>(index);
    }
    extension->setThumbnail("/Download/a.txt", image);
    extension->addFile("/Download/huge.jpg", "j");
    extension->setThumbnail("/Download/huge.jpg", std::vector<std::byte>(70'000));

    const std::string a = at("Download/a.txt");
    // A null buffer asks only for the size: 100.
    EXPECT_EQ(::getxattr(a.c_str(), "user.tovi.thumbnail.64", nullptr, 0), 100);
    std::vector<std::byte> read(200);
    ASSERT_EQ(::getxattr(a.c_str(), "user.tovi.thumbnail.64", read.data(), read.size()), 100);
    read.resize(100);
    EXPECT_EQ(read, image);
    // A 10-byte buffer is too small for 100 bytes.
    EXPECT_EQ(errorOf([&] { return ::getxattr(a.c_str(), "user.tovi.thumbnail.64", read.data(), 10); }),
              ERANGE);

    struct Case {
        std::string path;
        std::string name;
        int error;
    };
    for (const Case& c :
         {Case{"Download/b.txt", "user.tovi.thumbnail.64", ENODATA},
          Case{"Download/huge.jpg", "user.tovi.thumbnail.64", E2BIG},
          Case{"Download", "user.tovi.thumbnail.64", ENODATA}, Case{"", "user.tovi.thumbnail.64", ENODATA},
          Case{"Download/a.txt", "user.tovi.thumbnail.0", ENODATA},
          Case{"Download/a.txt", "user.tovi.thumbnail.+64", ENODATA},
          Case{"Download/a.txt", "user.other", ENODATA},
          // Namespaces the phone has nothing in: programs such as ls stop asking for the whole mount.
          Case{"Download/a.txt", "security.selinux", ENOTSUP},
          Case{"Download/a.txt", "system.posix_acl_access", ENOTSUP},
          Case{"Download", "system.posix_acl_default", ENOTSUP}, Case{"", "trusted.x", ENOTSUP}}) {
        EXPECT_EQ(errorOf([&] { return ::getxattr(at(c.path).c_str(), c.name.c_str(), nullptr, 0); }),
                  c.error)
            << c.path << " " << c.name;
    }
    const auto calls = extension->calls();
    // Worked through: a.txt was asked three times (size, read, too small a buffer), plus once each
    // for b.txt and huge.jpg, 5 in all. The other cases never reached the extension.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("thumbnail"); }),
              5);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "thumbnail /Download/a.txt 64"), 3);
}

TEST_F(MountHostTest, AnInterruptCancelsAThumbnail) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGUSR2, &action, nullptr); // without SA_RESTART, so the call returns
    extension->setThumbnail("/Download/a.txt", std::vector<std::byte>(3));
    // The thumbnail waits until it is released or cancelled; it is never released here.
    extension->holdTransfers();
    std::promise<int> result;
    std::thread reader([&] {
        result.set_value(errorOf(
            [&] { return ::getxattr(at("Download/a.txt").c_str(), "user.tovi.thumbnail.64", nullptr, 0); }));
    });
    // Once the transfer has begun, the request is with the host.
    extension->waitForHeldTransfer();
    auto answer = result.get_future();
    // The kernel passes the interrupt on only while the request is with the host; repeat until it is heard.
    while (answer.wait_for(10ms) != std::future_status::ready) {
        ::pthread_kill(reader.native_handle(), SIGUSR2);
    }
    reader.join();
    // The call ends with EINTR, not with the thumbnail.
    EXPECT_EQ(answer.get(), EINTR);
}

TEST_F(MountHostTest, ALongDownloadHoldsUpNothingElse) {
    extension->addFile("/Download/slow.bin", randomBytes(1 << 20, 3));
    // Read once before the hold, so x is already cached.
    EXPECT_EQ(readAll(at("Internal storage/Android/x")), "x");
    extension->holdTransfers();
    auto download = std::async(std::launch::async, [&] { return readAll(at("Download/slow.bin")); });
    extension->waitForHeldTransfer();
    // Listing a folder and reading a cached file both answer while the download waits.
    EXPECT_EQ(namesIn(at("Internal storage")), (std::set<std::string>{"Android"}));
    EXPECT_EQ(readAll(at("Internal storage/Android/x")), "x") << "cached before";
    extension->releaseTransfers();
    // Same length and seed, so the same bytes.
    EXPECT_EQ(download.get(), randomBytes(1 << 20, 3));
}

TEST_F(MountHostTest, ReadsFollowADownloadAsItArrives) {
    const std::string bytes = randomBytes(4 * 1024 * 1024, 4);
    extension->addFile("/Download/arriving.bin", bytes);
    // The first 3 MiB arrive, and the download then waits for the last megabyte.
    extension->arriveFirst(3 * 1024 * 1024);
    extension->holdTransfers();
    // Opened and read while the last megabyte is still on its way.
    const int descriptor = ::open(at("Download/arriving.bin").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    std::string head(256 * 1024, '\0');
    // The first 256 KiB lie inside the part that has arrived, so this read answers during the
    // hold.
    ASSERT_EQ(::pread(descriptor, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, bytes.substr(0, head.size()));
    auto tail = std::async(std::launch::async, [&] {
        std::string part(512 * 1024, '\0');
        // 3584 KiB plus 512 KiB reaches the end of the 4 MiB file, all of it in the megabyte that
        // is held.
        EXPECT_EQ(::pread(descriptor, part.data(), part.size(), 3584 * 1024),
                  static_cast<ssize_t>(part.size()));
        return part;
    });
    extension->releaseTransfers();
    EXPECT_EQ(tail.get(), bytes.substr(3584 * 1024));
    ::close(descriptor);
    EXPECT_EQ(readAll(at("Download/arriving.bin")), bytes);
}

TEST_F(MountHostTest, AReadStillWaitingForItsBytesWhenTheHostStopsHoldsNothingUp) {
    extension->addFile("/Download/late.bin", randomBytes(2 * 1024 * 1024, 5));
    // 1 MiB of the 2 MiB file arrives; the read at 1.5 MiB asks for bytes that are held.
    extension->arriveFirst(1024 * 1024);
    extension->holdTransfers();
    const int descriptor = ::open(at("Download/late.bin").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Stays 0 until the reader stores its thread identifier, which asleepIn treats as not asleep.
    std::atomic<pid_t> readerThread{0};
    auto tail = std::async(std::launch::async, [&] {
        readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        std::string part(4096, '\0');
        return ::pread(descriptor, part.data(), part.size(), 1536 * 1024);
    });
    // Asleep in the read, its request is with the kernel; the host takes requests in turn, so once a later
    // one is answered, the read waits with the host for its bytes.
    while (!asleepIn(readerThread, SYS_pread64) && tail.wait_for(1ms) != std::future_status::ready) {
    }
    EXPECT_EQ(errorOf([&] { return ::getxattr(at("Download/a.txt").c_str(), "user.other", nullptr, 0); }),
              ENODATA);
    host->unmount();
    // The read fails once the host has unmounted.
    EXPECT_LT(tail.get(), 0) << "the mount went with the host";
    ::close(descriptor);
    // The bytes come when the host no longer serves: the answer of the read does not wait for it, so the
    // host goes at once.
    extension->releaseTransfers();
    host.reset();
}

TEST_F(MountHostTest, AnUnmountFromOutsideEndsTheHost) {
    // A lazy detach, made by the test and not by the host.
    ASSERT_EQ(::umount2(mountpoint.c_str(), MNT_DETACH), 0);
    // The host notices the mount is gone and calls the callback given to start; 60s bounds the
    // wait.
    EXPECT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
}
