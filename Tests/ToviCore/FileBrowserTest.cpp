/*
 * Tests the browsing model with a scripted phone port and a scheduler whose background work runs
 * only when a test picks it, so answers can be made to arrive late or out of order. The fixture
 * seeds listings for /sdcard, Download, its inner folder and /storage, and counts change
 * notifications. choose() picks a phone, settles all work, then clears the call log and the change
 * count, so each test sees only what follows. Tests then check the port calls in order, problem()
 * messages, the busy count, and that stale answers are dropped. A last test checks that
 * DispatchScheduler runs work on the right dispatch queues.
 */
#include "ToviCore/Files/Application/FileBrowser.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ToviCore/Files/Application/DispatchScheduler.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace tovi::files;
using Kind = DeviceFile::Kind;
using Status = FileBrowser::Status;

namespace {

// The name is the last path component, with size 0 and no date, so two entries built from one path
// compare equal.
DeviceFile entry(const std::string& path, Kind kind = Kind::file) {
    return DeviceFile{DevicePath::lastComponent(path), path, kind, 0, std::nullopt};
}

// Phones behind the browsing model's port: listings by path, failures by path, and a log of every call.
class ScriptedFiles final : public DeviceFiles {
public:
    // A path with no entry here makes list answer std::nullopt, which the browser treats as an
    // unreadable folder.
    std::map<std::string, std::vector<DeviceFile>> listings;
    std::set<std::string> failing; // paths whose changes fail
    // Each call is logged with its serial and arguments, so tests can check both what ran and in
    // what order.
    std::vector<std::string> calls;

    std::optional<std::vector<DeviceFile>> list(const std::string& serial, const std::string& path) override {
        calls.push_back(serial + " list " + path);
        const auto found = listings.find(path);
        return found == listings.end() ? std::nullopt : std::optional(found->second);
    }
    bool download(const std::string& serial, const std::string& path,
                  const std::filesystem::path& to) override {
        calls.push_back(serial + " download " + path + " " + to.string());
        // Failures are keyed on the phone path for downloads, on the local file for uploads and on
        // the source path for moves.
        return !failing.contains(path);
    }
    bool upload(const std::string& serial, const std::filesystem::path& file,
                const std::string& to) override {
        calls.push_back(serial + " upload " + file.string() + " " + to);
        return !failing.contains(file.string());
    }
    bool makeFolder(const std::string& serial, const std::string& path) override {
        calls.push_back(serial + " mkdir " + path);
        if (failing.contains(path)) {
            return false;
        }
        // A successful mkdir leaves an empty listing, so a later list of the new folder succeeds;
        // try_emplace keeps any listing already there.
        listings.try_emplace(path);
        return true;
    }
    bool move(const std::string& serial, const std::string& from, const std::string& to) override {
        calls.push_back(serial + " move " + from + " " + to);
        return !failing.contains(from);
    }
    bool delete_(const std::string& serial, const std::string& path) override {
        calls.push_back(serial + " delete " + path);
        return !failing.contains(path);
    }
};

// Background work runs only when a test says which piece, so a test can let answers arrive in any order.
class ScriptedScheduler final : public tovi::core::Scheduler {
public:
    void background(std::function<void()> work) override { background_.push_back(std::move(work)); }
    void main(std::function<void()> work) override { main_.push_back(std::move(work)); }
    // Delayed main work is queued like immediate work; the delay is ignored.
    void main(double, std::function<void()> work) override { main_.push_back(std::move(work)); }

    std::size_t waiting() const { return background_.size(); }
    // Runs the background piece at `index` (in the order queued) and then the main queue.
    void runBackground(std::size_t index = 0) {
        auto work = std::move(background_.at(index));
        // The piece is taken out before it runs, so work it queues cannot shift the index being
        // erased.
        background_.erase(background_.begin() + static_cast<long>(index));
        work();
        // Results the piece posts to the main queue are applied before this returns.
        runMain();
    }
    void runMain() {
        // Loops until empty, so main work queued by main work also runs.
        while (!main_.empty()) {
            auto work = std::move(main_.front());
            main_.pop_front();
            work();
        }
    }
    void settle() {
        runMain();
        // Always takes the oldest piece, and keeps going while main work queues more, such as a
        // relisting after a change.
        while (!background_.empty()) {
            runBackground();
        }
    }
    // Work left waiting holds the browser; a test that leaves some drops it at its end.
    void drop() {
        background_.clear();
        main_.clear();
    }

private:
    std::deque<std::function<void()>> background_;
    std::deque<std::function<void()>> main_;
};

class FileBrowserTest : public testing::Test {
protected:
    FileBrowserTest() {
        // Download holds one file and one folder, so its listing gives two entries; Music and
        // Android exist only as entries of /sdcard and have no listings of their own.
        files->listings["/sdcard"] = {entry("/sdcard/Download", Kind::folder),
                                      entry("/sdcard/Music", Kind::folder),
                                      entry("/sdcard/Android", Kind::folder), entry("/sdcard/a.txt")};
        files->listings["/sdcard/Download"] = {entry("/sdcard/Download/x.pdf"),
                                               entry("/sdcard/Download/inner", Kind::folder)};
        files->listings["/sdcard/Download/inner"] = {};
        // /storage lists only "emulated", so discovery finds no SD card.
        files->listings["/storage"] = {entry("/storage/emulated", Kind::folder)};
        browser->setOnChange([this] { ++changes; });
    }
    ~FileBrowserTest() override { scheduler->drop(); }

    // Chooses the phone and lets every answer arrive.
    void choose(const std::string& serial = "S1") {
        browser->use(serial);
        scheduler->settle();
        files->calls.clear();
        changes = 0;
    }

    std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
    std::shared_ptr<ScriptedScheduler> scheduler = std::make_shared<ScriptedScheduler>();
    // Members are initialised in declaration order, so files and scheduler exist before the
    // browser is made from them.
    std::shared_ptr<FileBrowser> browser = FileBrowser::make(files, scheduler);
    int changes = 0;
};

} // namespace

TEST_F(FileBrowserTest, StartsWithoutAPhoneAndWithoutWork) {
    EXPECT_EQ(browser->serial(), std::nullopt);
    EXPECT_EQ(browser->places(), DevicePlace::defaults());
    EXPECT_EQ(browser->place(), DevicePlace::download());
    EXPECT_EQ(browser->folder(), "/sdcard/Download");
    EXPECT_EQ(browser->status(), Status::idle);
    EXPECT_EQ(browser->busy(), 0);
    EXPECT_FALSE(browser->canGoUp());
    EXPECT_EQ(scheduler->waiting(), 0u);

    // Dropping the phone while none is chosen changes nothing and notifies nothing.
    browser->use(std::nullopt);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(scheduler->waiting(), 0u);
}

TEST_F(FileBrowserTest, ChoosingAPhoneListsTheOpenPlaceAndDiscoversTheCatalogue) {
    browser->use("S1");
    EXPECT_EQ(browser->status(), Status::loading);
    EXPECT_EQ(scheduler->waiting(), 2u); // the listing and the discovery
    scheduler->settle();
    EXPECT_EQ(browser->status(), Status::idle);
    EXPECT_EQ(browser->entries().size(), 2u);
    // Discovery reads /sdcard and /storage, while the listing reads the open Download folder.
    EXPECT_THAT(files->calls, testing::UnorderedElementsAre("S1 list /sdcard/Download", "S1 list /sdcard",
                                                            "S1 list /storage"));
    // Music on /sdcard adds one optional place to the three defaults and internal storage; Android
    // adds none.
    ASSERT_EQ(browser->places().size(), 5u);
    EXPECT_EQ(browser->places()[3].id, "music");

    changes = 0;
    // Choosing the phone already in use is ignored.
    browser->use("S1");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(scheduler->waiting(), 0u);

    // No phone: nothing to list, nothing to discover.
    browser->use(std::nullopt);
    EXPECT_EQ(browser->status(), Status::unreadable);
    EXPECT_TRUE(browser->entries().empty());
    EXPECT_EQ(browser->places(), DevicePlace::defaults());
    EXPECT_EQ(scheduler->waiting(), 0u);
}

TEST_F(FileBrowserTest, AnotherPhoneKeepsADefaultPlaceOpenAndDropsOlderDiscoveries) {
    choose();
    browser->open(browser->places()[3]); // Music, found on S1
    scheduler->settle();
    ASSERT_EQ(browser->place().id, "music");

    // Each use queues a listing and then a discovery, so after S3 the background queue holds S2's
    // listing, S2's discovery, S3's listing and S3's discovery.
    browser->use("S2");
    EXPECT_EQ(browser->place(), DevicePlace::download()); // Music is no default
    browser->use("S3");
    // S2's discovery (queued second) answers last and is dropped; S3's applies.
    files->listings["/sdcard"].pop_back();
    files->listings.erase("/sdcard"); // S3 has no readable /sdcard
    // Running index 3 first removes it, which leaves S2's discovery at index 1 for the next call.
    scheduler->runBackground(3);      // S3's discovery
    scheduler->runBackground(1);      // S2's discovery
    EXPECT_EQ(browser->places().size(), 4u);
    EXPECT_EQ(browser->serial(), "S3");
}

TEST_F(FileBrowserTest, OnlyTheNewestListingIsApplied) {
    choose();
    files->listings["/sdcard/Download"] = {entry("/sdcard/Download/second")};
    // The two reloads queue an older listing at index 0 and a newer one at index 1.
    browser->reload();
    browser->reload();
    scheduler->runBackground(1);
    EXPECT_EQ(browser->entries(), std::vector{entry("/sdcard/Download/second")});
    EXPECT_EQ(browser->status(), Status::idle);
    files->listings["/sdcard/Download"] = {entry("/sdcard/Download/first")};
    // The older listing answers last with different entries, and they are not applied.
    scheduler->runBackground(0);
    EXPECT_EQ(browser->entries(), std::vector{entry("/sdcard/Download/second")});
}

TEST_F(FileBrowserTest, MovingAround) {
    choose();
    browser->go("/sdcard/Music");
    browser->go("/sdcard/Android/data");
    // Neither go call changes the folder: Music lies outside the open Download place and
    // Android/data is unreachable.
    EXPECT_EQ(browser->folder(), "/sdcard/Download");
    // At the place's root goUp does nothing and queues no work.
    browser->goUp();
    EXPECT_EQ(scheduler->waiting(), 0u);

    // Opening a file does not navigate; a link opens like a folder.
    browser->open(entry("/sdcard/Download/x.pdf"));
    EXPECT_EQ(browser->folder(), "/sdcard/Download");
    browser->open(entry("/sdcard/Download/inner", Kind::link));
    // The folder changes at once and its old entries are cleared before the listing arrives.
    EXPECT_EQ(browser->folder(), "/sdcard/Download/inner");
    EXPECT_TRUE(browser->entries().empty()); // until the listing answers
    EXPECT_TRUE(browser->canGoUp());
    browser->goUp();
    EXPECT_EQ(browser->folder(), "/sdcard/Download");

    // A place that is not in the catalogue is ignored.
    browser->open(DevicePlace::sdCard("0000-0000", false)); // not in the catalogue
    EXPECT_EQ(browser->place(), DevicePlace::download());
    browser->open(DevicePlace::internalStorage());
    EXPECT_EQ(browser->folder(), "/sdcard");
    // A differently cased Android/data path is refused inside internal storage as well.
    browser->go("/sdcard/ANDROID/Data/x");
    EXPECT_EQ(browser->folder(), "/sdcard");
}

TEST_F(FileBrowserTest, AMissingStandardFolderIsMadeAndListedAgain) {
    // With no Download listing, the browser makes the folder and lists it again; the scripted
    // mkdir leaves an empty listing, so the status ends idle.
    files->listings.erase("/sdcard/Download");
    choose();
    EXPECT_EQ(browser->status(), Status::idle);
    EXPECT_EQ(files->listings.count("/sdcard/Download"), 1u);

    files->listings.erase("/sdcard/Documents");
    files->failing.insert("/sdcard/Documents");
    browser->open(DevicePlace::documents());
    scheduler->settle();
    EXPECT_EQ(browser->status(), Status::unreadable);
    // When making the missing folder fails, no second list follows and the folder stays
    // unreadable.
    EXPECT_EQ(files->calls,
              (std::vector<std::string>{"S1 list /sdcard/Documents", "S1 mkdir /sdcard/Documents"}));
}

TEST_F(FileBrowserTest, Crumbs) {
    files->listings["/sdcard/DCIM/Camera/2024"] = {};
    choose();
    browser->open(DevicePlace::dcim());
    using Crumb = FileBrowser::Crumb;
    // Crumbs start at the open place's root, not at /sdcard.
    EXPECT_EQ(browser->crumbs(), (std::vector{Crumb{"DCIM", "/sdcard/DCIM"}}));
    // Crumbs are equal, and hash alike, in either Unicode form.
    const Crumb composed{"caf\xC3\xA9", "/sdcard/caf\xC3\xA9"};
    const Crumb decomposed{"cafe\xCC\x81", "/sdcard/cafe\xCC\x81"};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<Crumb>{}(composed), std::hash<Crumb>{}(decomposed));
    browser->go("/sdcard/DCIM/Camera/2024");
    EXPECT_EQ(browser->crumbs(),
              (std::vector{Crumb{"DCIM", "/sdcard/DCIM"}, Crumb{"Camera", "/sdcard/DCIM/Camera"},
                           Crumb{"2024", "/sdcard/DCIM/Camera/2024"}}));
}

TEST_F(FileBrowserTest, VisibleEntriesInFinderOrder) {
    files->listings["/sdcard/Download"] = {
        entry("/sdcard/Download/file10"),        entry("/sdcard/Download/file2"),
        entry("/sdcard/Download/.hidden"),       entry("/sdcard/Download/b", Kind::folder),
        entry("/sdcard/Download/a", Kind::link), entry("/sdcard/Download/File3"),
    };
    choose();
    const auto names = [&] {
        std::vector<std::string> result;
        for (const DeviceFile& each : browser->visibleEntries()) {
            result.push_back(each.name);
        }
        return result;
    };
    // Folders and links come first; names then compare without regard to case and with digit runs
    // by value, so file2 < File3 < file10. Hidden entries stay out until setShowHidden, which
    // notifies once.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "file2", "File3", "file10"}));
    browser->setShowHidden(true);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", ".hidden", "file2", "File3", "file10"}));
}

TEST_F(FileBrowserTest, NewFolders) {
    // The hidden folder counts when checking for an existing name even though it is not shown.
    files->listings["/sdcard/Download"].push_back(entry("/sdcard/Download/.secret", Kind::folder));
    choose();
    struct Case {
        std::string name;
        std::optional<std::string> problem;
    };
    for (const Case& c : {Case{"a/b", "\u201Ca/b\u201D isn't a valid folder name."},
                          Case{" ", "\u201C \u201D isn't a valid folder name."},
                          Case{".secret", "\u201C.secret\u201D already exists."}}) {
        browser->makeFolder(c.name);
        EXPECT_EQ(browser->problem(), c.problem) << c.name;
        // Invalid or taken names are refused before any work is queued.
        EXPECT_EQ(scheduler->waiting(), 0u) << c.name;
    }

    browser->makeFolder("new");
    // busy counts changes still in flight.
    EXPECT_EQ(browser->busy(), 1);
    EXPECT_EQ(browser->problem(), std::nullopt);
    scheduler->settle();
    EXPECT_EQ(browser->busy(), 0);
    // A successful folder creation is followed by a fresh listing of the open folder.
    EXPECT_EQ(files->calls,
              (std::vector<std::string>{"S1 mkdir /sdcard/Download/new", "S1 list /sdcard/Download"}));

    files->failing.insert("/sdcard/Download/bad");
    browser->makeFolder("bad");
    scheduler->settle();
    EXPECT_EQ(browser->problem(), "Couldn't create \u201Cbad\u201D.");
    browser->dismissProblem();
    EXPECT_EQ(browser->problem(), std::nullopt);
}

TEST_F(FileBrowserTest, Renames) {
    choose();
    const DeviceFile pdf = entry("/sdcard/Download/x.pdf");
    browser->rename(pdf, "x.pdf");
    browser->rename(pdf, "..");
    EXPECT_EQ(browser->problem(), "\u201C..\u201D isn't a valid name.");
    browser->rename(pdf, "inner");
    EXPECT_EQ(browser->problem(), "\u201Cinner\u201D already exists.");
    // None of the first three renames queues work.
    EXPECT_EQ(scheduler->waiting(), 0u);

    browser->rename(pdf, "y.pdf");
    scheduler->settle();
    // A rename is a move to the new name within the same folder.
    EXPECT_EQ(files->calls.front(), "S1 move /sdcard/Download/x.pdf /sdcard/Download/y.pdf");

    files->failing.insert(pdf.path);
    browser->rename(pdf, "z.pdf");
    scheduler->settle();
    // The failure message uses the old name.
    EXPECT_EQ(browser->problem(), "Couldn't rename \u201Cx.pdf\u201D.");

    // A standard folder while the internal storage is open: nothing, and no message.
    browser->dismissProblem();
    browser->open(DevicePlace::internalStorage());
    scheduler->settle();
    files->calls.clear();
    browser->rename(entry("/sdcard/Music", Kind::folder), "Tunes");
    browser->rename(entry("/sdcard/a.txt"), "../b.txt");
    // A name containing a slash is refused as invalid.
    EXPECT_EQ(browser->problem(), "\u201C../b.txt\u201D isn't a valid name.");
    EXPECT_TRUE(files->calls.empty());
}

TEST_F(FileBrowserTest, DeletionsSkipWhatMayNotGo) {
    choose();
    browser->open(DevicePlace::internalStorage());
    scheduler->settle();
    files->calls.clear();
    files->failing.insert("/sdcard/b.txt");
    browser->delete_({entry("/sdcard/a.txt"), entry("/sdcard/Music", Kind::folder), entry("/sdcard/b.txt")});
    scheduler->settle();
    // The protected Music folder is skipped with no port call, the others are deleted in order,
    // and one listing follows the batch.
    EXPECT_EQ(files->calls, (std::vector<std::string>{"S1 delete /sdcard/a.txt", "S1 delete /sdcard/b.txt",
                                                      "S1 list /sdcard"}));
    EXPECT_EQ(browser->problem(), "Couldn't delete 3 items.");

    files->calls.clear();
    browser->delete_(
        {entry("/sdcard/Android", Kind::folder), entry("/sdcard/Download/../a.txt"), entry("/storage/x")});
    EXPECT_EQ(scheduler->waiting(), 0u);
}

TEST_F(FileBrowserTest, UploadsGoToTheFolderOpenAtTheCall) {
    choose();
    files->failing.insert("/home/u/a.txt");
    browser->upload({"/home/u/a.txt"});
    // The target folder is fixed when upload is called, so moving to inner before the work runs
    // does not change it.
    browser->go("/sdcard/Download/inner");
    scheduler->settle();
    EXPECT_EQ(files->calls.front(), "S1 upload /home/u/a.txt /sdcard/Download");
    // A single failure names the file; several failures give a count.
    EXPECT_EQ(browser->problem(), "Couldn't upload a.txt.");

    browser->upload({"/home/u/a.txt", "/home/u/b.txt"});
    scheduler->settle();
    EXPECT_EQ(browser->problem(), "Couldn't upload 2 items.");
}

TEST_F(FileBrowserTest, DownloadsReportWhatArrived) {
    choose();
    std::optional<std::vector<std::filesystem::path>> arrived;
    const auto done = [&](std::vector<std::filesystem::path> local) { arrived = std::move(local); };
    // An empty selection still calls back, with an empty list and no message.
    browser->download({}, "/home/u", done);
    scheduler->settle();
    EXPECT_EQ(arrived, std::vector<std::filesystem::path>{});
    EXPECT_EQ(browser->problem(), std::nullopt);

    files->failing.insert("/sdcard/Download/bad");
    browser->download({entry("/sdcard/Download/x.pdf"), entry("/sdcard/Download/bad")}, "/home/u", done);
    scheduler->settle();
    // Only files that arrived are reported, each as the local folder joined with the entry's name.
    EXPECT_EQ(arrived, std::vector<std::filesystem::path>{"/home/u/x.pdf"});
    EXPECT_EQ(browser->problem(), "Couldn't download 2 items.");

    // A name from the phone that is no single file name never becomes a local path.
    files->calls.clear();
    // A name that is not a single file name is refused before any port call, and the callback gets
    // an empty list.
    browser->download({DeviceFile{"../../.profile", "/sdcard/Download/evil", Kind::file, 0, std::nullopt}},
                      "/home/u", done);
    scheduler->settle();
    EXPECT_EQ(arrived, std::vector<std::filesystem::path>{});
    EXPECT_TRUE(files->calls.empty());
    EXPECT_EQ(browser->problem(), "Couldn't download \u201C../../.profile\u201D.");
}

TEST_F(FileBrowserTest, ChangesNeedAPhoneAndAreAppliedWhateverHappensMeanwhile) {
    browser->makeFolder("new");
    // Without a phone, creating a folder leaves a message and queues nothing, and deleting does
    // nothing at all.
    EXPECT_EQ(browser->problem(), "No device is connected.");
    EXPECT_EQ(browser->busy(), 0);
    browser->delete_({entry("/sdcard/Download/x.pdf")});
    EXPECT_EQ(browser->busy(), 0);
    EXPECT_EQ(scheduler->waiting(), 0u);

    choose();
    files->failing.insert("/sdcard/Download/x.pdf");
    browser->delete_({entry("/sdcard/Download/x.pdf")});
    // A change already queued still runs against S1 after the phone is dropped, and its failure is
    // still reported and counted off busy.
    browser->use(std::nullopt);
    scheduler->settle();
    EXPECT_EQ(browser->busy(), 0);
    EXPECT_EQ(browser->problem(), "Couldn't delete \u201Cx.pdf\u201D.");
    EXPECT_EQ(files->calls.front(), "S1 delete /sdcard/Download/x.pdf");
}

TEST(DispatchScheduler, RunsWorkOnItsQueues) {
    tovi::dispatch::ManualExecutor executor;
    auto& main = executor.makeQueue("main");
    auto& background = executor.makeQueue("background");
    DispatchScheduler scheduler(main, background);
    std::vector<std::string> ran;
    // The check inside each closure shows which queue was current when it ran.
    scheduler.background([&] { ran.push_back(background.isCurrent() ? "background" : "?"); });
    scheduler.main([&] { ran.push_back(main.isCurrent() ? "main" : "?"); });
    scheduler.main(1.5, [&] { ran.push_back("later"); });
    executor.runReady();
    EXPECT_EQ(ran, (std::vector<std::string>{"background", "main"}));
    // Delayed work waits for the full 1.5 seconds: 1499 milliseconds are not enough, and one more
    // runs it.
    executor.advance(std::chrono::milliseconds(1499));
    EXPECT_EQ(ran.size(), 2u);
    executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.back(), "later");
}
