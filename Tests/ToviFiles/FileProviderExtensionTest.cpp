/*
 * Tests the file provider extension against a scripted phone, with each request's queued work held
 * by a manual executor until a test calls runUntilIdle. The fixture builds a fixed folder tree on
 * the phone, wires a setup with two queues from that executor, counting identifiers and two
 * temporary directories, and then creates the extension. Helpers enumerate items or changes
 * through a recording observer that logs each callback as a short string. Most tests compare those
 * logs and the provider errors unwrapped from failures. The last test uses real serial and
 * concurrent queues and counts hops onto the domain's queue during a modification.
 */
#include "ToviFiles/FileProviderExtension.hpp"

#include "CountingIdentifiers.hpp"
#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "ScriptedDevice.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviFiles/Enumerators.hpp"
#include "ToviFiles/Mount/ItemSnapshot.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <latch>

using namespace tovi::files;
using namespace tovi::fileprovider;
using tovi::testing::ScriptedDevice;

namespace {

// Reads the file in binary mode into one string, so the index test can search its text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes down every call an enumeration makes, in order.
struct RecordingObserver final : EnumerationObserver, ChangeObserver {
    // One entry per callback, such as "items 4" for a page of four or "finish with a next page";
    // tests compare the whole sequence.
    std::vector<std::string> calls;
    // Both enumerated and updated items are appended here, so identifierOf and the change checks
    // can search one list.
    std::vector<ItemPointer> items;
    // Replaced, not appended, by each deletion callback.
    std::vector<ItemIdentifier> deleted;
    // The anchor handed over when a change enumeration finishes; the change test compares it with
    // "0" and "1".
    SyncAnchor anchor;
    std::exception_ptr error;

    void didEnumerateItems(std::vector<ItemPointer> given) override {
        calls.push_back("items " + std::to_string(given.size()));
        items.insert(items.end(), given.begin(), given.end());
    }
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
        calls.push_back(nextPage ? "finish with a next page" : "finish");
    }
    void didUpdateItems(std::vector<ItemPointer> given) override {
        calls.push_back("updated " + std::to_string(given.size()));
        items.insert(items.end(), given.begin(), given.end());
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> given) override {
        calls.push_back("deleted " + std::to_string(given.size()));
        deleted = std::move(given);
    }
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor given, bool moreComing) override {
        anchor = std::move(given);
        calls.push_back(moreComing ? "finish changes, more coming" : "finish changes");
    }
    void finishEnumeratingWithError(std::exception_ptr given) override {
        error = given;
        calls.push_back("error");
    }
};

// Unwraps a failure for checks: nullopt when there is none, the Error itself when it is one, and
// Error("other", 0) for any other exception, so a wrong kind of failure fails the isProvider
// checks instead of escaping the test.
std::optional<Error> providerErrorOf(std::exception_ptr error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& providerError) {
        return providerError;
    } catch (...) {
        return Error("other", 0);
    }
}

// The scripted phone, with thumbnails: a picture of `size` bytes for every file whose name ends in ".jpg".
class PhoneWithThumbnails final : public FinderDevice {
public:
    // Every call except thumbnail is forwarded unchanged to the scripted phone, so its scripted
    // failures and call log still apply.
    explicit PhoneWithThumbnails(std::shared_ptr<ScriptedDevice> phone) : phone_(std::move(phone)) {}
    DeviceFile stat(const std::string& path) override { return phone_->stat(path); }
    std::vector<DeviceFile> list(const std::string& path) override { return phone_->list(path); }
    void download(const std::string& path, const std::filesystem::path& to, Progress& progress) override {
        phone_->download(path, to, progress);
    }
    void upload(const std::filesystem::path& file, const std::string& path,
                tovi::files::Date modified) override {
        phone_->upload(file, path, modified);
    }
    void makeFolder(const std::string& path) override { phone_->makeFolder(path); }
    void move(const std::string& path, const std::string& to) override { phone_->move(path, to); }
    void delete_(const std::string& path) override { phone_->delete_(path); }
    // Records each request, even for names that get no picture, then runs the hook so a test can
    // cancel mid-batch. Only ".jpg" names answer, with a zero-filled buffer of exactly `size`
    // bytes, so the answer's length shows the pixel count asked for: 121 for a 120.2 × 80 request.
    std::optional<std::vector<std::byte>> thumbnail(const std::string& path, std::int64_t size) override {
        thumbnails.push_back(path + " " + std::to_string(size));
        if (onThumbnail) {
            onThumbnail();
        }
        if (!path.ends_with(".jpg")) {
            return std::nullopt;
        }
        return std::vector<std::byte>(static_cast<std::size_t>(size));
    }

    // Each entry is "path size", in the order the extension asked.
    std::vector<std::string> thumbnails;
    // Runs inside every thumbnail request before it answers; empty means nothing extra happens.
    std::function<void()> onThumbnail;

private:
    std::shared_ptr<ScriptedDevice> phone_;
};

class FileProviderExtensionTest : public ::testing::Test {
protected:
    // Download holds a.txt and photo.jpg, so its listing has two items; Documents/full holds x, so
    // it is not empty; Android holds a file, so it has contents to protect.
    FileProviderExtensionTest() {
        for (const char* folder : {"/sdcard", "/sdcard/Download", "/sdcard/Documents", "/sdcard/DCIM",
                                   "/sdcard/Android", "/sdcard/Documents/full", "/storage"}) {
            phone->folder(folder);
        }
        phone->file("/sdcard/Download/a.txt", 5);
        phone->file("/sdcard/Download/photo.jpg", 10);
        phone->file("/sdcard/Android/inside", 1);
        phone->file("/sdcard/Documents/full/x", 1);
        DeviceState::Setup setup = setupOn(queue, transfers);
        // Exchanges with the phone share the domain's queue here, so they too are held by the
        // manual executor until runUntilIdle.
        setup.exchanges = &queue;
        extension = std::make_unique<FileProviderExtension>(domain, std::move(setup));
    }

    // What a domain's state stands on here, with its queues.
    DeviceState::Setup setupOn(tovi::dispatch::Queue& domainQueue, tovi::dispatch::Queue& transfersQueue) {
        DeviceState::Setup setup;
        setup.applicationSupport = support.path();
        setup.temporaryDirectory = temporary.path();
        // The wrapper, not the bare scripted phone, so thumbnail requests are logged while the
        // other calls reach the phone.
        setup.device = device;
        setup.queue = &domainQueue;
        setup.transfers = &transfersQueue;
        setup.identifiers = &counting;
        return setup;
    }

    // Removes the domain, so a registration made in a test through Manager::addDomain does not
    // outlast that test.
    ~FileProviderExtensionTest() override { Manager::removeDomain(domain); }

    // Lists a container through its enumerator, as the system would, and answers the observer.
    std::shared_ptr<RecordingObserver> enumerate(const ItemIdentifier& container) {
        auto observer = std::make_shared<RecordingObserver>();
        // Answers arrive from queued work, so without runUntilIdle the returned observer would
        // still be empty.
        extension->enumerator(container)->enumerateItems(observer, initialPageSortedByName);
        executor.runUntilIdle();
        return observer;
    }

    // "0" is the anchor the domain reports before anything has changed, as the change test checks.
    std::shared_ptr<RecordingObserver> changes(const ItemIdentifier& container, SyncAnchor from = "0") {
        auto observer = std::make_shared<RecordingObserver>();
        extension->enumerator(container)->enumerateChanges(observer, from);
        executor.runUntilIdle();
        return observer;
    }

    // The identifier of an item of a folder, learnt by listing the folder.
    ItemIdentifier identifierOf(const ItemIdentifier& folder, const std::string& name) {
        // Lists the folder again on every call, which also picks up items added to the phone since
        // the last listing.
        const auto listing = enumerate(folder);
        for (const ItemPointer& item : listing->items) {
            if (item->filename() == name) {
                return item->itemIdentifier();
            }
        }
        // A missing name is a non-fatal failure; the empty identifier returned lets the test run
        // on to its own checks.
        ADD_FAILURE() << name << " is not listed";
        return {};
    }

    // The domain's identifier names the index file, tovi.A1B2.json, that the invalidation test
    // reads.
    Domain domain{"tovi.A1B2", "Phone"};
    tovi::testing::TemporaryDirectory support;
    tovi::testing::TemporaryDirectory temporary;
    tovi::dispatch::ManualExecutor executor;
    // Both queues come from the one manual executor, so queued work runs in order and only on the
    // test thread.
    tovi::dispatch::Queue& queue = executor.makeQueue("now.zentorvik.files");
    tovi::dispatch::Queue& transfers = executor.makeQueue("now.zentorvik.files.transfers");
    tovi::testing::CountingIdentifiers counting;
    std::shared_ptr<ScriptedDevice> phone = std::make_shared<ScriptedDevice>();
    std::shared_ptr<PhoneWithThumbnails> device = std::make_shared<PhoneWithThumbnails>(phone);
    std::unique_ptr<FileProviderExtension> extension;
    const ItemIdentifier root = ItemIdentifier::rootContainer();
    // The first place the root lists, as the enumeration test checks.
    const ItemIdentifier download{"place:download"};
};

} // namespace

TEST_F(FileProviderExtensionTest, EachContainerGetsItsEnumerator) {
    EXPECT_NE(dynamic_cast<WorkingSetEnumerator*>(extension->enumerator(ItemIdentifier::workingSet()).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<EmptyEnumerator*>(extension->enumerator(ItemIdentifier::trashContainer()).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<FolderEnumerator*>(extension->enumerator(root).get()), nullptr);
    // Even an unknown identifier gets a folder enumerator; its failure only shows when it is
    // enumerated, as noSuchItem in the next test.
    EXPECT_NE(dynamic_cast<FolderEnumerator*>(extension->enumerator(ItemIdentifier("unknown")).get()),
              nullptr);
}

TEST_F(FileProviderExtensionTest, ContainersAreEnumeratedInOnePageAndFailuresAreMapped) {
    auto places = enumerate(root);
    // The root lists its four places in one page, with no next page.
    EXPECT_EQ(places->calls, (std::vector<std::string>{"items 4", "finish"}));
    EXPECT_EQ(places->items.front()->itemIdentifier(), download);

    auto files = enumerate(download);
    EXPECT_EQ(files->calls, (std::vector<std::string>{"items 2", "finish"}));

    // Added after Download was first listed; identifierOf lists it again, so the new folder is
    // found and lists zero items.
    phone->folder("/sdcard/Download/empty");
    EXPECT_EQ(enumerate(identifierOf(download, "empty"))->calls,
              (std::vector<std::string>{"items 0", "finish"}));

    auto unknown = enumerate(ItemIdentifier("unknown"));
    EXPECT_EQ(unknown->calls, (std::vector<std::string>{"error"}));
    EXPECT_TRUE(providerErrorOf(unknown->error)->isProvider(Error::noSuchItem));

    // The scripted failure on listing Download is mapped to the provider's serverUnreachable.
    phone->fail("list", "/sdcard/Download", FinderDeviceError::unreachable());
    EXPECT_TRUE(providerErrorOf(enumerate(download)->error)->isProvider(Error::serverUnreachable));

    for (const ItemIdentifier& empty : {ItemIdentifier::workingSet(), ItemIdentifier::trashContainer()}) {
        // The working set and the trash finish at once, without even an empty page of items.
        EXPECT_EQ(enumerate(empty)->calls, (std::vector<std::string>{"finish"})) << empty.rawValue;
    }
}

TEST_F(FileProviderExtensionTest, ChangeEnumerationsReportWhatChangedAndTheDomainsAnchor) {
    auto anchor = [&](const ItemIdentifier& container) {
        std::optional<SyncAnchor> current;
        extension->enumerator(container)->currentSyncAnchor(
            [&](std::optional<SyncAnchor> given) { current = given; });
        executor.runUntilIdle();
        return current;
    };
    // The working set reports "0" before any change has been found.
    EXPECT_EQ(anchor(ItemIdentifier::workingSet()), "0");
    enumerate(download);

    // Nothing changed: neither updates nor deletions, and the anchor stays, whatever anchor the system holds.
    auto nothing = changes(download, "1234");
    EXPECT_EQ(nothing->calls, (std::vector<std::string>{"finish changes"}));
    EXPECT_EQ(nothing->anchor, "0");
    EXPECT_EQ(changes(root)->calls, (std::vector<std::string>{"finish changes"}));

    phone->file("/sdcard/Download/new.txt", 3);
    phone->file("/sdcard/Download/b.txt", 3);
    phone->remove("/sdcard/Download/a.txt");
    // Two files appeared and a.txt went, so the working set reports two updates and one deletion
    // and the anchor moves to "1". Download then reports "1" too, since the anchor belongs to the
    // domain, not to a container.
    auto found = changes(ItemIdentifier::workingSet());
    EXPECT_EQ(found->calls, (std::vector<std::string>{"updated 2", "deleted 1", "finish changes"}));
    EXPECT_EQ(found->anchor, "1");
    EXPECT_EQ(anchor(download), "1");

    // A change enumeration lists the phone again, so a failed listing ends it with the mapped
    // error.
    phone->fail("list", "/sdcard/Download", FinderDeviceError::unreachable());
    auto failed = changes(download);
    EXPECT_EQ(failed->calls, (std::vector<std::string>{"error"}));
    EXPECT_TRUE(providerErrorOf(failed->error)->isProvider(Error::serverUnreachable));
}

TEST_F(FileProviderExtensionTest, FetchingContentsDownloadsIntoTheDomainsTemporaryDirectory) {
    // The domain's temporary directory lies under support, so the download's parent folder can be
    // checked.
    Manager::addDomain(domain, support / "system temporary");
    const ItemIdentifier a = identifierOf(download, "a.txt");
    std::optional<std::filesystem::path> location;
    ItemPointer item;
    std::exception_ptr error;
    auto progress =
        extension->fetchContents(a, std::nullopt, [&](auto given, ItemPointer fetched, auto failure) {
            location = given;
            item = fetched;
            error = failure;
        });
    // The total of one unit is set before any queued work runs.
    EXPECT_EQ(progress->totalUnitCount(), 1);
    executor.runUntilIdle();
    ASSERT_FALSE(error);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->parent_path(), support / "system temporary");
    EXPECT_EQ(progress->fileURL(), location) << "readers can follow the download";
    EXPECT_EQ(item->itemIdentifier(), a);
    EXPECT_TRUE(progress->isFinished());

    // The root has no contents; the phone is not asked.
    phone->forgetCalls();
    // The root has no contents: noSuchItem comes back and the phone's call log stays empty.
    extension->fetchContents(root, std::nullopt, [&](auto given, ItemPointer, auto failure) {
        location = given;
        error = failure;
    });
    executor.runUntilIdle();
    EXPECT_FALSE(location);
    EXPECT_TRUE(providerErrorOf(error)->isProvider(Error::noSuchItem));
    EXPECT_TRUE(phone->calls().empty());

    // A temporary directory that cannot be made is the error itself.
    std::ofstream(support / "a file") << "x";
    Manager::addDomain(domain, support / "a file" / "below");
    extension->fetchContents(a, std::nullopt, [&](auto, ItemPointer, auto failure) { error = failure; });
    executor.runUntilIdle();
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error&) {
    } catch (...) {
        ADD_FAILURE() << "not the file-system error";
    }
}

TEST_F(FileProviderExtensionTest, CreatesAndModifiesAnswerWithTheItemAndWhatIsStillPending) {
    // Listing Download first makes the existing a.txt known, so a create under that name collides.
    enumerate(download);
    auto newFile = std::make_shared<ItemSnapshot>();
    newFile->parent = download;
    newFile->name = "a.txt";
    newFile->type = ContentType::data();
    std::ofstream(temporary / "contents") << "new contents";
    std::exception_ptr error;
    ItemPointer created;
    auto create = [&](CreateItemOptions options) {
        error = nullptr;
        extension->createItem(newFile, ItemFields(), temporary / "contents", options,
                              [&](ItemPointer item, ItemFields, bool fetch, std::exception_ptr failure) {
                                  created = item;
                                  error = failure;
                                  EXPECT_FALSE(fetch);
                              });
        executor.runUntilIdle();
    };
    // Without mayAlreadyExist the name collides with a.txt; with it the file is overwritten and
    // its size is 12, the length of "new contents".
    create(CreateItemOptions());
    EXPECT_TRUE(providerErrorOf(error)->isProvider(Error::filenameCollision));
    create(CreateItemOptions::mayAlreadyExist);
    ASSERT_FALSE(error);
    EXPECT_EQ(phone->contents("/sdcard/Download/a.txt"), "new contents");
    EXPECT_EQ(created->documentSize(), 12);

    // Of the three fields asked, contents and filename are applied and only the modification date
    // is left pending; the progress completes its single unit.
    auto changed = std::make_shared<ItemSnapshot>(*created);
    changed->name = "renamed.txt";
    ItemFields pending;
    auto progress = extension->modifyItem(
        changed, ItemVersion(),
        ItemFields::contents | ItemFields::filename | ItemFields::contentModificationDate,
        temporary / "contents", ModifyItemOptions(),
        [&](ItemPointer item, ItemFields still, bool, std::exception_ptr failure) {
            created = item;
            pending = still;
            error = failure;
        });
    executor.runUntilIdle();
    ASSERT_FALSE(error);
    EXPECT_EQ(created->filename(), "renamed.txt");
    EXPECT_EQ(pending, ItemFields::contentModificationDate);
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(FileProviderExtensionTest, ProtectedNamesAndFoldersWithContentsAreRefusedBeforeThePhoneIsAsked) {
    enumerate(root);
    const ItemIdentifier internal("place:internal");
    const ItemIdentifier a = identifierOf(download, "a.txt");
    const ItemIdentifier android = identifierOf(internal, "Android");
    const ItemIdentifier documents("place:documents");
    const ItemIdentifier full = identifierOf(documents, "full");
    phone->forgetCalls();

    // A move onto a fixed folder's name.
    auto moved = std::make_shared<ItemSnapshot>();
    moved->identifier = a;
    moved->parent = internal;
    moved->name = "Pictures";
    std::exception_ptr error;
    extension->modifyItem(
        moved, ItemVersion(), ItemFields::filename | ItemFields::parentItemIdentifier, std::nullopt,
        ModifyItemOptions(),
        [&](ItemPointer, ItemFields, bool, std::exception_ptr failure) { error = failure; });
    executor.runUntilIdle();
    EXPECT_TRUE(providerErrorOf(error)->is(Error::cocoaDomain, Error::fileWriteNoPermission));

    // Clears the earlier error so each call's result is judged alone.
    auto remove = [&](const ItemIdentifier& identifier, DeleteItemOptions options) {
        error = nullptr;
        extension->deleteItem(identifier, ItemVersion(), options,
                              [&](std::exception_ptr failure) { error = failure; });
        executor.runUntilIdle();
        return providerErrorOf(error);
    };
    // Protection comes first, also for a folder with contents, and asks the phone nothing.
    EXPECT_TRUE(remove(android, DeleteItemOptions())->isProvider(Error::deletionRejected));
    EXPECT_TRUE(remove(download, DeleteItemOptions())->isProvider(Error::deletionRejected));
    EXPECT_TRUE(phone->calls().empty());
    // Without the recursive option a folder goes only when it is empty.
    EXPECT_TRUE(remove(full, DeleteItemOptions())->isProvider(Error::directoryNotEmpty));
    EXPECT_TRUE(phone->at("/sdcard/Documents/full/x"));
    phone->delete_("/sdcard/Documents/full/x");
    EXPECT_FALSE(remove(full, DeleteItemOptions()));
    EXPECT_FALSE(phone->at("/sdcard/Documents/full"));
    // A file goes as it is; the cached listing says it is no folder, so nothing is listed.
    phone->forgetCalls();
    EXPECT_FALSE(remove(a, DeleteItemOptions()));
    // Exactly one call reaches the phone for a file: its deletion, with no listing first.
    EXPECT_EQ(phone->calls(), (std::vector<std::string>{"delete /sdcard/Download/a.txt"}));
    // With it, the folder goes with its contents.
    phone->folder("/sdcard/Documents/again");
    phone->file("/sdcard/Documents/again/y", 1);
    // The recursive option removes a folder together with the file inside it.
    EXPECT_FALSE(remove(identifierOf(documents, "again"), DeleteItemOptions::recursive));
    EXPECT_FALSE(phone->at("/sdcard/Documents/again/y"));
}

TEST_F(FileProviderExtensionTest, ThumbnailsComeOneAfterAnotherUntilCancelled) {
    const ItemIdentifier photo = identifierOf(download, "photo.jpg");
    const ItemIdentifier a = identifierOf(download, "a.txt");
    std::vector<std::string> answers;
    bool finished = false;
    auto fetch = [&](std::vector<ItemIdentifier> identifiers, Size size) {
        answers.clear();
        finished = false;
        auto progress = extension->fetchThumbnails(
            identifiers, size,
            [&](const ItemIdentifier& identifier, std::optional<std::vector<std::byte>> image,
                std::exception_ptr error) {
                EXPECT_FALSE(error);
                answers.push_back(identifier.rawValue.str() +
                                  (image ? " " + std::to_string(image->size()) : " none"));
            },
            [&](std::exception_ptr error) {
                EXPECT_FALSE(error);
                finished = true;
            });
        return progress;
    };
    // The larger side, 120.2, rounds up to 121. The root answers "none" without asking the phone,
    // while a.txt is asked and answers "none" because it is no ".jpg"; all three units are counted
    // up front.
    auto progress = fetch({photo, root, a}, Size{120.2, 80});
    EXPECT_EQ(progress->totalUnitCount(), 3);
    executor.runUntilIdle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(answers, (std::vector<std::string>{photo.rawValue.str() + " 121", root.rawValue.str() + " none",
                                                 a.rawValue.str() + " none"}));
    EXPECT_EQ(device->thumbnails,
              (std::vector<std::string>{"/sdcard/Download/photo.jpg 121", "/sdcard/Download/a.txt 121"}));
    EXPECT_EQ(progress->completedUnitCount(), 3);

    // Cancelled after the first: no further per-thumbnail answers, and still a final one without error.
    device->thumbnails.clear();
    std::shared_ptr<Progress> cancelled;
    // Cancels during the first device request: the photo's answer still comes, a.txt is never
    // asked, and completion still runs without error.
    device->onThumbnail = [&] { cancelled->cancel(); };
    cancelled = fetch({photo, a}, Size{64, 64});
    executor.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<std::string>{photo.rawValue.str() + " 64"}));
    EXPECT_TRUE(finished);
    device->onThumbnail = nullptr;

    // A size that is no number gives no thumbnails, without asking the phone.
    device->thumbnails.clear();
    // An infinite width gives no pixel count, so every item answers "none" and the device log
    // stays empty.
    fetch({photo}, Size{std::numeric_limits<double>::infinity(), 1});
    executor.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<std::string>{photo.rawValue.str() + " none"}));
    EXPECT_TRUE(device->thumbnails.empty());
}

TEST(FileProviderExtensionThumbnailSize, IsTheLargerSideRoundedUpAndClamped) {
    struct Case {
        Size size;
        std::optional<std::int64_t> pixels;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each side is rounded up and the larger taken: 300.0001 gives 301 and 0 × 0 gives 0. A huge
    // side is clamped to the value shown, and a NaN or infinite side gives nullopt.
    for (const Case& c :
         {Case{{120.2, 80}, 121}, Case{{64, 64}, 64}, Case{{10, 300.0001}, 301}, Case{{0, 0}, 0},
          Case{{1e300, 1}, std::numeric_limits<std::int64_t>::max() - 1023}, Case{{nan, 5}, std::nullopt},
          Case{{5, -std::numeric_limits<double>::infinity()}, std::nullopt}}) {
        EXPECT_EQ(FileProviderExtension::thumbnailPixels(c.size), c.pixels)
            << c.size.width << " × " << c.size.height;
    }
}

TEST_F(FileProviderExtensionTest, InvalidationSavesTheIndex) {
    enumerate(download);
    // The index file is removed first, so finding the listed a.txt path proves that invalidate
    // wrote it afresh.
    std::filesystem::remove(support / "Tovi Files" / "tovi.A1B2.json");
    extension->invalidate();
    executor.runUntilIdle();
    EXPECT_NE(readFile(support / "Tovi Files" / "tovi.A1B2.json").find("/sdcard/Download/a.txt"),
              std::string::npos);
}

namespace {

// The domain's queue, counting the work handed to it from elsewhere: each is a step its caller waits for.
class CountingQueue final : public tovi::dispatch::Queue {
public:
    // Forwards label and clock to the wrapped queue, so only the count of incoming work differs.
    explicit CountingQueue(tovi::dispatch::Queue& inner) : inner_(inner) {}
    const std::string& label() const override { return inner_.label(); }
    // Counts a trip only when work comes from off this queue, so steps the domain posts to itself
    // while running are not counted; delayed work is never counted.
    void async(tovi::dispatch::Work work) override {
        if (!isCurrent()) {
            ++trips;
        }
        inner_.async([this, work = std::move(work)] { perform(work); });
    }
    void asyncAt(std::int64_t deadline, tovi::dispatch::Nanoseconds leeway,
                 tovi::dispatch::Work work) override {
        inner_.asyncAt(deadline, leeway, [this, work = std::move(work)] { perform(work); });
    }
    const tovi::dispatch::Clock& clock() const override { return inner_.clock(); }

    // Atomic because work is posted from the exchanges' threads while the test thread reads the
    // count.
    std::atomic<int> trips = 0;

private:
    tovi::dispatch::Queue& inner_;
};

} // namespace

// A rename or move waits for the domain's queue twice, once before the phone is asked and once after,
// whatever it changes; when the phone fails after moving the file, the index still follows the move.
TEST_F(FileProviderExtensionTest, AChangeWaitsForTheDomainsQueueOnceBeforeThePhoneAndOnceAfter) {
    // The new contents for the third case, which renames and rewrites at once.
    std::ofstream(temporary / "contents") << "new contents";
    // Real queues: a step on the domain's queue is waited for from the queue of exchanges with the phone.
    tovi::dispatch::SerialQueue serial("now.zentorvik.files");
    CountingQueue counted(serial);
    tovi::dispatch::ConcurrentQueue exchanges("now.zentorvik.files.transfers", 2);
    // A second domain, separate from the fixture's, whose work runs on real threads instead of the
    // manual executor.
    FileProviderExtension threaded(Domain{"tovi.C3D4", "Phone"}, setupOn(counted, exchanges));
    DeviceState& state = threaded.state();
    const ItemIdentifier documents("place:documents");
    ItemPointer a;
    // Lists Download directly through the state, on the calling thread, to get a.txt as an item.
    for (const auto& item : state.list(download)) {
        if (item->filename() == "a.txt") {
            a = item;
        }
    }
    ASSERT_TRUE(a);
    const auto pathOfA = [&] {
        // The index is read through onQueue, so the read runs on the domain's queue after any step
        // already queued there.
        return state.onQueue([&] { return state.index().path(a->itemIdentifier().rawValue); });
    };

    struct Case {
        const char* name;
        ItemIdentifier parent;
        std::string filename;
        ItemFields fields;
        std::optional<std::filesystem::path> contents;
        std::string path;
    };
    // The cases build on each other: a.txt is renamed to b.txt, moved to Documents, then renamed
    // to c.txt with new contents.
    const Case cases[] = {
        {"rename", download, "b.txt", ItemFields::filename, std::nullopt, "/sdcard/Download/b.txt"},
        {"move", documents, "b.txt", ItemFields::parentItemIdentifier, std::nullopt,
         "/sdcard/Documents/b.txt"},
        {"rename with new contents", documents, "c.txt", ItemFields::filename | ItemFields::contents,
         temporary / "contents", "/sdcard/Documents/c.txt"},
    };
    // Blocks on the promise until the completion handler runs, then checks that exactly two trips
    // reached the domain's queue.
    const auto modify = [&](const Case& c) {
        auto changed = std::make_shared<ItemSnapshot>(*a);
        changed->parent = c.parent;
        changed->name = c.filename;
        std::promise<std::exception_ptr> answer;
        const int before = counted.trips;
        threaded.modifyItem(
            changed, ItemVersion(), c.fields, c.contents, ModifyItemOptions(),
            [&](ItemPointer, ItemFields, bool, std::exception_ptr error) { answer.set_value(error); });
        const std::exception_ptr error = answer.get_future().get();
        EXPECT_EQ(counted.trips - before, 2) << c.name;
        return error;
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(modify(c)) << c.name;
        EXPECT_EQ(pathOfA(), c.path) << c.name;
        EXPECT_TRUE(phone->at(c.path)) << c.name;
    }
    EXPECT_EQ(phone->contents("/sdcard/Documents/c.txt"), "new contents");

    // The phone moves the file, but the stat that follows fails, so the answer is
    // serverUnreachable while the file and the index both show d.txt.
    phone->fail("stat", "/sdcard/Download/d.txt", FinderDeviceError::unreachable());
    const std::exception_ptr error =
        modify({"move whose answer fails", download, "d.txt",
                ItemFields::filename | ItemFields::parentItemIdentifier, std::nullopt, ""});
    EXPECT_TRUE(providerErrorOf(error)->isProvider(Error::serverUnreachable));
    EXPECT_TRUE(phone->at("/sdcard/Download/d.txt"));
    EXPECT_EQ(pathOfA(), "/sdcard/Download/d.txt");
    // Waits for the index to be written before the state is torn down.
    state.waitUntilSaved();
    // The last answer came from a step on the exchanges' queue that may still be ending: both of its threads
    // meet here, and then the domain's queue runs one step, before the state goes.
    std::latch bothIn(2);
    std::latch bothDone(2);
    for (int thread = 0; thread < 2; ++thread) {
        // Each task blocks until both have started, so with two threads both must have finished
        // their earlier work.
        exchanges.async([&] {
            bothIn.arrive_and_wait();
            bothDone.count_down();
        });
    }
    bothDone.wait();
    // A no-op run on the domain's queue, so work queued there before it has run before the state
    // goes.
    state.onQueue([] { return 0; });
}
