/*
 * Tests DeviceState, which keeps an index that gives identifiers to paths on a phone, lists places
 * and folders, and reports changes with an anchor and a change token. It also creates, modifies
 * and deletes items, and turns device failures into file provider errors. Most tests use a
 * ScriptedDevice and a ManualExecutor: work queued on the state's queues runs only when the
 * fixture calls runUntilIdle, and that includes the save of the index as JSON under the support
 * folder. The last tests run without the manual executor and wait on futures, to show that a phone
 * exchange that hangs holds up no other operation, and one test lists a folder through the bridge
 * socket.
 */
#include "ToviFiles/DeviceState.hpp"

#include "BridgeListener.hpp"
#include "CountingIdentifiers.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "ScriptedDevice.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"

#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tovi::files;
using tovi::fileprovider::ContentType;
using tovi::fileprovider::Error;
using tovi::fileprovider::ItemFields;
using tovi::fileprovider::ItemIdentifier;
using tovi::fileprovider::ItemProtocol;
using tovi::testing::CountingIdentifiers;
using tovi::testing::ScriptedDevice;
using Json = nlohmann::json;

namespace {

const ItemIdentifier root = ItemIdentifier::rootContainer();

ItemIdentifier id(std::string text) {
    return ItemIdentifier(std::move(text));
}

// The n-th identifier CountingIdentifiers hands out. New items take them in the order they are
// first seen, so the first new item gets uuid(1).
std::string uuid(unsigned number) {
    return CountingIdentifiers::identifier(number);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An item as the system hands it in: a template for a create, the changed item for a modify.
struct Template final : ItemProtocol {
    ItemIdentifier identifier{"new"};
    ItemIdentifier parent;
    tovi::fileprovider::SharedText name;
    std::optional<ContentType> type;
    std::optional<tovi::fileprovider::Date> modified;

    const ItemIdentifier& itemIdentifier() const override { return identifier; }
    const ItemIdentifier& parentItemIdentifier() const override { return parent; }
    const tovi::fileprovider::SharedText& filename() const override { return name; }
    std::optional<ContentType> contentType() const override { return type; }
    std::optional<tovi::fileprovider::Date> contentModificationDate() const override { return modified; }
};

tovi::fileprovider::Date unixDate(double seconds) {
    return tovi::fileprovider::Date(std::chrono::duration<double>(seconds));
}

std::vector<std::string> identifiers(const std::vector<DeviceState::ItemPointer>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        result.push_back(item->itemIdentifier().rawValue.str());
    }
    return result;
}

std::vector<std::string> names(const std::vector<DeviceState::ItemPointer>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        result.push_back(item->filename().str());
    }
    return result;
}

std::vector<std::string> texts(const std::vector<ItemIdentifier>& identifiers) {
    std::vector<std::string> result;
    for (const auto& identifier : identifiers) {
        result.push_back(identifier.rawValue.str());
    }
    return result;
}

class DeviceStateTest : public testing::Test {
protected:
    // Builds the phone's tree. The Music folder under /sdcard and the card folder
    // /storage/1A2B-3C4D are what the root listing turns into extra places, while
    // /storage/emulated becomes none.
    DeviceStateTest() {
        for (const char* folder :
             {"/sdcard", "/sdcard/Download", "/sdcard/Documents", "/sdcard/DCIM", "/sdcard/Music",
              "/sdcard/Android", "/sdcard/Android/data", "/sdcard/Download/sub", "/storage",
              "/storage/emulated", "/storage/1A2B-3C4D", "/storage/1A2B-3C4D/DCIM"}) {
            phone->folder(folder);
        }
        // notes.txt is 4 bytes, a.txt 3 bytes, dated 60.5 seconds after the Unix epoch, and b.txt
        // 5 bytes.
        phone->file("/sdcard/notes.txt", 4);
        phone->file("/sdcard/Download/a.txt", 3, Date::fromUnix(60.5));
        phone->file("/sdcard/Download/sub/b.txt", 5);
    }

    // `queue` serves both as the state's queue and for `exchanges`, so exchanges with the phone
    // also run only inside runUntilIdle. `now` is fixed at 1000 seconds, and a file created
    // without contents gets that date.
    DeviceState::Setup setup() {
        DeviceState::Setup setup;
        setup.applicationSupport = support.path();
        setup.temporaryDirectory = temporary.path();
        setup.device = phone;
        setup.queue = &queue;
        setup.transfers = &transfers;
        setup.exchanges = &queue;
        setup.identifiers = &counting;
        setup.now = [] { return Date::fromUnix(1000); };
        return setup;
    }

    // Replaces any earlier state. A new DeviceState reads the save file for `domain` if one
    // exists.
    DeviceState& start(const std::string& domain = "tovi.A1B2") {
        state = std::make_unique<DeviceState>(domain, "Phone", setup());
        return *state;
    }

    std::filesystem::path saveFile() const { return support / "Tovi Files" / "tovi.A1B2.json"; }

    // Runs `work` on the state's queue, then everything it queued, and answers its result or throws its
    // error.
    template <typename Work>
    auto run(Work work) {
        using Result = std::invoke_result_t<Work&, DeviceState&>;
        // The work runs on the queue, so its exception is carried out as an exception_ptr and
        // rethrown here. For work that returns nothing, an int placeholder stands in for the
        // result.
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<Result>, int, std::optional<Result>> result{};
        queue.async([&] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work(*state);
                } else {
                    result.emplace(work(*state));
                }
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Runs the work and everything it queued, saves included, until no queue has work left.
        executor.runUntilIdle();
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*result);
        }
    }

    // The error the system gets from `work`, or absent when the work succeeds.
    template <typename Work>
    std::optional<Error> systemError(Work work) {
        try {
            run(work);
            return std::nullopt;
        } catch (...) {
            try {
                std::rethrow_exception(DeviceState::providerError(std::current_exception()));
            } catch (const Error& error) {
                return error;
            } catch (const std::exception& other) {
                ADD_FAILURE() << "not a file provider error: " << other.what();
            }
        }
        return std::nullopt;
    }

    std::vector<DeviceState::ItemPointer> list(const ItemIdentifier& container) {
        return run([&](DeviceState& s) { return s.list(container); });
    }
    DeviceState::Changes changes(std::optional<ItemIdentifier> container) {
        return run([&](DeviceState& s) { return s.changes(container); });
    }
    // The identifier of a phone path, looked up the way the system would learn it: by listing its folder.
    std::string known(const std::string& path) {
        // Asks the index directly rather than listing. As SaveWritesTheIndexAsItIsWhenTheWriteRuns
        // shows, id() also gives a new identifier to a path not yet seen, so this can name paths
        // that were never listed, such as /storage/emulated/x. The const_cast is needed because
        // index() is const.
        return run([&](DeviceState& s) { return const_cast<DeviceIndex&>(s.index()).id(path).str(); });
    }

    tovi::testing::TemporaryDirectory support;
    tovi::testing::TemporaryDirectory temporary;
    tovi::dispatch::ManualExecutor executor;
    // The queue labels are the ones DomainIdentifierGivesFingerprintAndSaveFile expects a
    // DeviceState to use.
    tovi::dispatch::Queue& queue = executor.makeQueue("now.zentorvik.files");
    tovi::dispatch::Queue& transfers = executor.makeQueue("now.zentorvik.files.transfers");
    CountingIdentifiers counting;
    std::shared_ptr<ScriptedDevice> phone = std::make_shared<ScriptedDevice>();
    std::unique_ptr<DeviceState> state;
};

const Error noSuchItem = Error::provider(Error::noSuchItem);
const Error unreachable = Error::provider(Error::serverUnreachable);

} // namespace

TEST_F(DeviceStateTest, DomainIdentifierGivesFingerprintAndSaveFile) {
    struct Case {
        std::string domain;
        std::string fingerprint;
        std::string file;
    };
    // The fingerprint is what follows "tovi.", and is empty when the domain lacks that prefix. In
    // the save file's name a "/" becomes "_", so "tovi.a/b" saves to "tovi.a_b.json".
    for (const Case& c : {Case{"tovi.A1B2", "A1B2", "tovi.A1B2.json"},
                          Case{"tovi.a/b", "a/b", "tovi.a_b.json"}, Case{"abc", "", "abc.json"}}) {
        // With no device in the setup the state builds an AppBridgeFinderDevice, whose socket lies
        // at Bridge/files.sock under the group container.
        DeviceState::Setup bare;
        bare.applicationSupport = support.path();
        bare.groupContainer = "/run/group";
        DeviceState made(c.domain, "Phone", bare);
        const auto& bridge = dynamic_cast<const AppBridgeFinderDevice&>(made.device());
        EXPECT_EQ(bridge.fingerprint(), c.fingerprint);
        EXPECT_EQ(bridge.socketPath(), "/run/group/Bridge/files.sock");
        EXPECT_EQ(made.saveURL(), support / "Tovi Files" / c.file);
        EXPECT_EQ(made.queue().label(), "now.zentorvik.files");
        EXPECT_EQ(made.transfers().label(), "now.zentorvik.files.transfers");
        // A fresh state starts at anchor "0" with no changes counted and no token.
        EXPECT_EQ(made.anchor(), "0");
        EXPECT_EQ(made.changeCount(), 0);
        EXPECT_EQ(made.changesToken(), std::nullopt);
    }
}

TEST_F(DeviceStateTest, ABrokenSavedFileGivesAnEmptyIndexThatTheNextSaveReplaces) {
    std::filesystem::create_directories(saveFile().parent_path());
    // Writes text that is not JSON where the save file goes. Loading it must give an empty index
    // instead of failing.
    std::ofstream(saveFile()) << "{not json";
    start();
    EXPECT_EQ(state->index(), DeviceIndex());

    // The root listing queues a save that overwrites the broken file with the six places it found.
    list(root);
    const DeviceIndex saved = DeviceIndex::fromJSON(readFile(saveFile()));
    EXPECT_EQ(saved.places, state->index().places);
    EXPECT_EQ(saved.places.size(), 6u); // the defaults, Music, internal storage and the card

    // A later start reads it back, identifiers included.
    const auto download = list(id("place:download"));
    ASSERT_EQ(download.at(1)->filename(), "a.txt");
    const std::string a = download.at(1)->itemIdentifier().rawValue.str();
    // Destroys the state and starts a new one, which reads the saved file, so a.txt keeps the
    // identifier it had.
    state.reset();
    start();
    EXPECT_EQ(state->index().path(a), "/sdcard/Download/a.txt");
}

TEST_F(DeviceStateTest, SaveWritesTheIndexAsItIsWhenTheWriteRuns) {
    start();
    // The listing queues a save; the work queued before that save changes the index once more.
    queue.async([&] { state->list(id("place:download")); });
    queue.async([&] { const_cast<DeviceIndex&>(state->index()).id("/sdcard/Download/later"); });
    EXPECT_FALSE(std::filesystem::exists(saveFile()));
    executor.runUntilIdle();
    const Json saved = Json::parse(readFile(saveFile()));
    EXPECT_TRUE(saved["ids"].contains("/sdcard/Download/later"));
    EXPECT_TRUE(saved["folders"].contains("/sdcard/Download"));
}

TEST_F(DeviceStateTest, SaveFailuresAreDropped) {
    // A regular file where the "Tovi Files" folder should go keeps the save from being written.
    // The listing still answers, and the file is left as it was.
    std::ofstream(support / "Tovi Files") << "a file where the folder should be";
    start();
    EXPECT_NO_THROW(list(id("place:download")));
    EXPECT_TRUE(std::filesystem::is_regular_file(support / "Tovi Files"));
}

TEST_F(DeviceStateTest, ItemLookup) {
    start();
    // The root and a place are answered from the index alone, with no call to the phone.
    const auto rootItem = run([](DeviceState& s) { return s.item(root); });
    EXPECT_EQ(rootItem->filename(), "Phone");
    const auto place = run([](DeviceState& s) { return s.item(id("place:dcim")); });
    EXPECT_EQ(place->filename(), "DCIM");
    EXPECT_EQ(phone->calls(), std::vector<std::string>{});

    // A file's item costs one stat call. Its parent is the place that holds its folder, and its
    // size comes from the phone.
    const std::string a = known("/sdcard/Download/a.txt");
    const auto file = run([&](DeviceState& s) { return s.item(id(a)); });
    EXPECT_EQ(file->parentItemIdentifier(), id("place:download"));
    EXPECT_EQ(file->documentSize(), 3);
    EXPECT_EQ(phone->calls(), std::vector<std::string>{"stat /sdcard/Download/a.txt"});
    EXPECT_TRUE(state->index().folders().empty()); // a lookup records no listing

    EXPECT_EQ(systemError([](DeviceState& s) { s.item(id("unknown")); }), noSuchItem);
    // Music becomes a place only through a root listing, and none has run yet.
    EXPECT_EQ(systemError([](DeviceState& s) { s.item(id("place:music")); }),
              noSuchItem); // not discovered yet
    phone->fail("stat", "", FinderDeviceError::unreachable());
    EXPECT_EQ(systemError([&](DeviceState& s) { s.item(id(a)); }), unreachable);
}

TEST_F(DeviceStateTest, ItemsWhoseParentLiesInNoPlaceAreNotFound) {
    // /storage/emulated is not a place, so x lies in no place even though it has an identifier.
    phone->file("/storage/emulated/x");
    start();
    const std::string file = known("/storage/emulated/x");
    const std::string folder = known("/storage/emulated");
    EXPECT_EQ(systemError([&](DeviceState& s) { s.item(id(file)); }), noSuchItem);

    // A listing is recorded before its items fail; a change pass records nothing when it fails.
    EXPECT_EQ(systemError([&](DeviceState& s) { s.list(id(folder)); }), noSuchItem);
    EXPECT_TRUE(state->index().folders().contains("/storage/emulated"));
    phone->file("/storage/emulated/y");
    // y is new on the phone, but the failing change pass leaves the folder's record at the one
    // entry the listing stored, and the anchor stays at "0".
    EXPECT_EQ(systemError([&](DeviceState& s) { s.changes(id(folder)); }), noSuchItem);
    EXPECT_EQ(state->index().folders().at("/storage/emulated").size(), 1u);
    EXPECT_EQ(state->anchor(), "0");
}

TEST_F(DeviceStateTest, RootListingDiscoversThePlaces) {
    start();
    EXPECT_EQ(identifiers(list(root)),
              (std::vector<std::string>{"place:download", "place:documents", "place:dcim", "place:music",
                                        "place:internal", "place:sd:1A2B-3C4D"}));
    // Discovering the places takes one listing of /sdcard and one of /storage, and the result is
    // saved.
    EXPECT_EQ(phone->calls(), (std::vector<std::string>{"list /sdcard", "list /storage"}));
    EXPECT_TRUE(std::filesystem::exists(saveFile()));

    struct Case {
        const char* name;
        std::function<void()> script;
        std::vector<std::string> places;
    };
    // The cases run in order on one state. Removing /storage drops the card. Refusing /sdcard as
    // well drops Music but keeps download, documents, dcim and internal.
    const Case cases[] = {
        {"no /storage",
         [&] { phone->remove("/storage"); },
         {"place:download", "place:documents", "place:dcim", "place:music", "place:internal"}},
        {"/sdcard refused",
         [&] { phone->fail("list", "/sdcard", FinderDeviceError::failed("no")); },
         {"place:download", "place:documents", "place:dcim", "place:internal"}},
    };
    for (const Case& c : cases) {
        c.script();
        EXPECT_EQ(identifiers(list(root)), c.places) << c.name;
    }

    // Unreachable: the listing fails and the places stay.
    const auto before = state->index().places;
    // An unreachable phone fails the listing and leaves the places as they were, and an "exists"
    // failure maps to a filename collision.
    phone->fail("list", "/storage", FinderDeviceError::unreachable());
    EXPECT_EQ(systemError([](DeviceState& s) { s.list(root); }), unreachable);
    EXPECT_EQ(state->index().places, before);
    phone->fail("list", "/storage", FinderDeviceError::exists());
    EXPECT_EQ(systemError([](DeviceState& s) { s.list(root); }), Error::provider(Error::filenameCollision));
}

TEST_F(DeviceStateTest, RootListingForgetsListingsOfPlacesThatWent) {
    start();
    list(root);
    // Listing the card records /storage/1A2B-3C4D, and known() gives its DCIM an identifier. Once
    // the card is gone, the next root listing forgets both.
    list(id("place:sd:1A2B-3C4D"));
    const std::string dcim = known("/storage/1A2B-3C4D/DCIM");
    ASSERT_TRUE(state->index().folders().contains("/storage/1A2B-3C4D"));

    phone->remove("/storage/1A2B-3C4D");
    list(root);
    EXPECT_FALSE(state->index().folders().contains("/storage/1A2B-3C4D"));
    EXPECT_EQ(state->index().path(dcim), std::nullopt);
}

TEST_F(DeviceStateTest, FolderListingKeepsFilesAndFoldersThatAreReachableAndNoPlaces) {
    using Kind = DeviceFile::Kind;
    // Scripted entries for /sdcard. Of these only Android and the first notes.txt survive:
    // Download and DCIM are places, the link is dropped, and the second notes.txt shares a name
    // with the first.
    phone->answerListing("/sdcard", {
                                        {"Download", "/sdcard/Download", Kind::folder, 0, std::nullopt},
                                        {"Android", "/sdcard/Android", Kind::folder, 0, std::nullopt},
                                        {"link", "/sdcard/link", Kind::link, 0, std::nullopt},
                                        {"notes.txt", "/sdcard/notes.txt", Kind::file, 4, Date::fromUnix(7)},
                                        {"notes.txt", "/sdcard/notes.txt", Kind::file, 99, std::nullopt},
                                        {"DCIM", "/sdcard/DCIM", Kind::folder, 0, std::nullopt},
                                    });
    phone->answerListing("/sdcard/Android",
                         {
                             {"data", "/sdcard/Android/data", Kind::folder, 0, std::nullopt},
                             {"media", "/sdcard/Android/media", Kind::folder, 0, std::nullopt},
                             {"OBB", "/sdcard/Android/OBB", Kind::folder, 0, std::nullopt},
                             {"database", "/sdcard/Android/database", Kind::folder, 0, std::nullopt},
                         });
    start();
    list(root);
    const auto items = list(id("place:internal"));
    EXPECT_EQ(names(items), (std::vector<std::string>{"Android", "notes.txt"}));
    EXPECT_EQ(items[1]->documentSize(), 4); // the first of two entries with one name
    EXPECT_EQ(items[1]->parentItemIdentifier(), id("place:internal"));
    // Android and notes.txt are the first new items, so they get uuid(1) and uuid(2).
    EXPECT_EQ(identifiers(items), (std::vector<std::string>{uuid(1), uuid(2)}));
    EXPECT_EQ(state->index().folders().at("/sdcard").size(), 2u);

    // Of Android's four entries, data and OBB are dropped, and media and database stay in scripted
    // order.
    EXPECT_EQ(names(list(id(uuid(1)))), (std::vector<std::string>{"media", "database"}));
    // Identifiers stay across listings.
    EXPECT_EQ(identifiers(list(id("place:internal"))), (std::vector<std::string>{uuid(1), uuid(2)}));
    const Json saved = Json::parse(readFile(saveFile()));
    EXPECT_TRUE(saved["folders"].contains("/sdcard/Android"));
}

TEST_F(DeviceStateTest, FolderListingFailures) {
    start();
    EXPECT_EQ(systemError([](DeviceState& s) { s.list(id("unknown")); }), noSuchItem);
    phone->fail("list", "/sdcard/Download",
                FinderDeviceError::failed("Tovi can't reach that folder on the device."));
    // A failure with a message reaches the system as error 512 with that same message. The failed
    // listing records no folder.
    EXPECT_EQ(systemError([](DeviceState& s) { s.list(id("place:download")); }),
              Error::cocoa(512, "Tovi can't reach that folder on the device."));
    EXPECT_TRUE(state->index().folders().empty());
}

TEST_F(DeviceStateTest, ChangesOfOneFolderMoveTheAnchor) {
    start();
    // Changes of the root report nothing and make no call to the phone.
    EXPECT_EQ(changes(root).updated.size(), 0u);
    EXPECT_TRUE(phone->calls().empty());

    // The first pass over a folder reports everything in it, moves the anchor to "1" and saves.
    const auto first = changes(id("place:download"));
    EXPECT_EQ(names(first.updated), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(first.updated[0]->parentItemIdentifier(), id("place:download"));
    EXPECT_EQ(state->anchor(), "1");
    EXPECT_TRUE(std::filesystem::exists(saveFile()));

    // A pass that finds nothing new reports nothing and leaves the anchor where it was.
    EXPECT_TRUE(changes(id("place:download")).updated.empty());
    EXPECT_EQ(state->anchor(), "1");

    // After these edits the next pass reports a.txt updated at 30 bytes and sub deleted. The
    // anchor goes to "2", and the change count to 2.
    phone->file("/sdcard/Download/a.txt", 30, Date::fromUnix(61));
    phone->remove("/sdcard/Download/sub");
    const std::string a = first.updated[0]->itemIdentifier().rawValue.str();
    const std::string sub = first.updated[1]->itemIdentifier().rawValue.str();
    const auto second = changes(id("place:download"));
    EXPECT_EQ(identifiers(second.updated), std::vector<std::string>{a});
    EXPECT_EQ(second.updated[0]->documentSize(), 30);
    EXPECT_EQ(texts(second.deleted), std::vector<std::string>{sub});
    EXPECT_EQ(state->anchor(), "2");
    EXPECT_EQ(state->changeCount(), 2);

    EXPECT_EQ(systemError([](DeviceState& s) { s.changes(id("unknown")); }), noSuchItem);
}

TEST_F(DeviceStateTest, AFolderMissingInItsOwnPassFailsAndKeepsAnchorAndToken) {
    start();
    changes(id("place:download"));
    // answerChanges scripts the phone's answer to the next "changes" call: the folders it names,
    // or none when absent, and a token. This pass stores "t1".
    phone->answerChanges({std::vector<std::string>{}, "t1"});
    changes(std::nullopt);
    phone->remove("/sdcard/Download");
    // The folder's own pass fails once the folder is gone, and both the anchor and the stored
    // token stay as they were.
    EXPECT_EQ(systemError([](DeviceState& s) { s.changes(id("place:download")); }), noSuchItem);
    EXPECT_EQ(state->anchor(), "1");
    EXPECT_EQ(state->changesToken(), "t1");
}

TEST_F(DeviceStateTest, WorkingSetPassListsTheKnownFoldersTheDeviceNames) {
    // Five folders are listed first, so the working set knows /sdcard, /sdcard/A, /sdcard/A/B and
    // /sdcard/Download.
    phone->folder("/sdcard/A");
    phone->folder("/sdcard/A/B");
    start();
    list(root);
    list(id("place:internal"));
    list(id(known("/sdcard/A")));
    list(id(known("/sdcard/A/B")));
    list(id("place:download"));

    struct Case {
        const char* name;
        std::function<void()> script;
        std::vector<std::string> listed;
        std::optional<std::string> token;
    };
    // The cases run in order on one state. A failed "changes" call makes the pass list every known
    // folder and keep the old token. An answer without a folder list does the same but stores its
    // token. A named list covers only known folders, listed in path order rather than the answer's
    // order. Naming only unknown folders lists nothing. The anchor stays "0" throughout, since
    // every listing matches what is recorded.
    const Case cases[] = {
        {"changes fails",
         [&] { phone->fail("changes", "", FinderDeviceError::unreachable()); },
         {"/sdcard", "/sdcard/A", "/sdcard/A/B", "/sdcard/Download"},
         std::nullopt},
        {"every folder",
         [&] {
             phone->answerChanges({std::nullopt, "t1"});
         },
         {"/sdcard", "/sdcard/A", "/sdcard/A/B", "/sdcard/Download"},
         "t1"},
        {"named folders",
         [&] {
             phone->answerChanges({std::vector<std::string>{"/sdcard/Download", "/sdcard/A"}, "t2"});
         },
         {"/sdcard/A", "/sdcard/Download"},
         "t2"},
        {"only unknown folders",
         [&] {
             phone->answerChanges({std::vector<std::string>{"/sdcard/Z"}, "t3"});
         },
         {},
         "t3"},
    };
    for (const Case& c : cases) {
        // heal clears the failure the previous case set. forgetCalls comes after the script, so
        // only the pass's own calls are counted.
        phone->heal();
        c.script();
        phone->forgetCalls();
        const auto found = changes(std::nullopt);
        std::vector<std::string> listed;
        for (const std::string& call : phone->calls()) {
            if (call.starts_with("list ")) {
                listed.push_back(call.substr(5));
            }
        }
        EXPECT_EQ(listed, c.listed) << c.name;
        EXPECT_EQ(state->changesToken(), c.token) << c.name;
        EXPECT_TRUE(found.updated.empty() && found.deleted.empty()) << c.name;
        EXPECT_EQ(state->anchor(), "0") << c.name;
    }
    // Calls were cleared just before the last pass, so its first call carries t2, the token stored
    // by the pass before. t3 is stored only once the last pass answers.
    EXPECT_EQ(phone->calls().front(), "changes t2"); // the token of the last answer that had one
}

TEST_F(DeviceStateTest, WorkingSetPassSkipsFoldersThatVanishedEarlierInThePass) {
    phone->folder("/sdcard/A");
    phone->folder("/sdcard/A/B");
    start();
    list(root);
    list(id("place:internal"));
    const std::string a = known("/sdcard/A");
    list(id(a));
    const std::string b = known("/sdcard/A/B");
    list(id(b));

    // B is gone, so the pass lists /sdcard, then /sdcard/A, finds B missing there and does not
    // list B itself. It reports b deleted and moves the anchor to "1". "changes -" is a request
    // made with no stored token.
    phone->remove("/sdcard/A/B");
    phone->forgetCalls();
    const auto found = changes(std::nullopt);
    EXPECT_EQ(texts(found.deleted), std::vector<std::string>{b});
    EXPECT_EQ(phone->calls(), (std::vector<std::string>{"changes -", "list /sdcard", "list /sdcard/A"}));
    EXPECT_EQ(state->anchor(), "1");
}

TEST_F(DeviceStateTest, WorkingSetPassReportsACachedFolderThatIsGoneAsDeleted) {
    start();
    list(root);
    list(id("place:download"));
    const std::string sub = known("/sdcard/Download/sub");
    list(id(sub));
    const std::string b = known("/sdcard/Download/sub/b.txt");
    list(id("place:sd:1A2B-3C4D"));

    // The card is ejected and sub goes, without its parent being listed again.
    phone->remove("/storage/1A2B-3C4D");
    phone->remove("/sdcard/Download/sub");
    // The answer names sub and the card. Neither can be listed any more, so both are reported
    // deleted: sub by its identifier and the card by its place identifier. b's identifier is
    // forgotten together with its folder.
    phone->answerChanges(
        {std::vector<std::string>{"/sdcard/Download/sub", "/storage/1A2B-3C4D"}, std::nullopt});
    const auto found = changes(std::nullopt);
    EXPECT_THAT(texts(found.deleted), testing::UnorderedElementsAre(sub, "place:sd:1A2B-3C4D"));
    EXPECT_EQ(state->index().path(b), std::nullopt);
    EXPECT_FALSE(state->index().folders().contains("/storage/1A2B-3C4D"));
    // The next pass no longer trips over them.
    phone->answerChanges({std::nullopt, std::nullopt});
    EXPECT_NO_THROW(changes(std::nullopt));
}

TEST_F(DeviceStateTest, AWorkingSetPassThatFailsPartWayLosesNoChange) {
    start();
    list(id("place:documents"));
    list(id("place:download"));
    phone->file("/sdcard/Documents/new.txt");
    // The pass lists Documents and then fails on Download, and it keeps nothing: no anchor move,
    // no token, and the empty record of Documents. Once healed, the next pass finds new.txt,
    // because the failed pass stored none of what it saw.
    phone->fail("list", "/sdcard/Download", FinderDeviceError::unreachable());
    phone->answerChanges({std::nullopt, "t9"});

    EXPECT_EQ(systemError([](DeviceState& s) { s.changes(std::nullopt); }), unreachable);
    EXPECT_EQ(state->anchor(), "0");
    EXPECT_EQ(state->changesToken(), std::nullopt);
    EXPECT_EQ(state->index().folders().at("/sdcard/Documents").size(), 0u);

    phone->heal();
    const auto found = changes(std::nullopt);
    EXPECT_EQ(names(found.updated), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(state->anchor(), "1");
    EXPECT_EQ(state->changesToken(), "t9");
}

TEST_F(DeviceStateTest, CreateRefusals) {
    start();
    list(root);
    list(id("place:internal"));
    const std::string android = known("/sdcard/Android");
    struct Case {
        const char* name;
        ItemIdentifier parent;
        std::string filename;
        std::optional<ContentType> type;
        Error error;
    };
    // Each refusal may check the phone with stat but must change nothing there, which the loop
    // below enforces.
    const Case cases[] = {
        {"top level", root, "x", std::nullopt, noSuchItem},
        {"unknown parent", id("unknown"), "x", std::nullopt, noSuchItem},
        {"invalid name", id("place:download"), "..", ContentType::folder(),
         Error::cocoa(512, "\u201C..\u201D isn't a valid name on the device.")},
        {"in no place", id(android), "data", ContentType::folder(), noSuchItem},
        {"a protected folder", id("place:internal"), "download", ContentType::folder(),
         Error::cocoa(512, "\u201Cdownload\u201D isn't a valid name on the device.")},
        {"existing", id("place:download"), "a.txt", std::nullopt, Error::provider(Error::filenameCollision)},
        {"symbolic link", id("place:download"), "l", ContentType::symbolicLink(),
         Error::provider(Error::excludedFromSync)},
        {"alias", id("place:download"), "l", ContentType::aliasFile(),
         Error::provider(Error::excludedFromSync)},
    };
    for (const Case& c : cases) {
        Template made;
        made.parent = c.parent;
        made.name = c.filename;
        made.type = c.type;
        phone->forgetCalls();
        EXPECT_EQ(systemError([&](DeviceState& s) { s.create(made, std::nullopt, false); }), c.error)
            << c.name;
        for (const std::string& call : phone->calls()) {
            EXPECT_TRUE(call.starts_with("stat ")) << c.name << ": " << call;
        }
    }
}

TEST_F(DeviceStateTest, CreateFoldersAndFiles) {
    start();
    list(id("place:download"));
    Template folder;
    folder.parent = id("place:download");
    folder.name = "new";
    folder.type = ContentType::folder();
    // A new folder is made on the phone and added to the record of its parent's listing.
    const auto made = run([&](DeviceState& s) { return s.create(folder, std::nullopt, false); });
    EXPECT_EQ(phone->at("/sdcard/Download/new")->kind, DeviceFile::Kind::folder);
    EXPECT_EQ(made->parentItemIdentifier(), id("place:download"));
    EXPECT_EQ(made->contentType(), ContentType::folder());
    EXPECT_TRUE(state->index().folders().at("/sdcard/Download").contains("new"));

    // A file without contents is an empty upload, dated now; the scratch file goes afterwards.
    Template empty;
    empty.parent = id("place:download");
    empty.name = "e.txt";
    // Creating a file without contents uploads zero bytes dated at the fixture's fixed `now`.
    // Afterwards the temporary folder must be empty again.
    const auto file = run([&](DeviceState& s) { return s.create(empty, std::nullopt, false); });
    EXPECT_EQ(file->documentSize(), 0);
    EXPECT_EQ(phone->uploadDate("/sdcard/Download/e.txt"), Date::fromUnix(1000));
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));

    // Over an existing file only when it may already exist.
    const auto contents = temporary / "contents";
    std::ofstream(contents) << "hello";
    Template replacing;
    replacing.parent = id("place:download");
    replacing.name = "a.txt";
    replacing.modified = unixDate(5);
    // The same create fails on an existing name unless the last argument allows the file to
    // already exist. With it, the contents replace a.txt, dated by the item's modification date of
    // 5.
    EXPECT_EQ(systemError([&](DeviceState& s) { s.create(replacing, contents, false); }),
              Error::provider(Error::filenameCollision));
    const auto replaced = run([&](DeviceState& s) { return s.create(replacing, contents, true); });
    EXPECT_EQ(phone->contents("/sdcard/Download/a.txt"), "hello");
    EXPECT_EQ(phone->uploadDate("/sdcard/Download/a.txt"), Date::fromUnix(5));
    EXPECT_EQ(replaced->documentSize(), 5);
}

TEST_F(DeviceStateTest, CreateWithoutAScratchFileIsRefused) {
    DeviceState::Setup broken = setup();
    // A temporary folder that does not exist leaves no place for the scratch file. The create then
    // fails with the same 512 error a refused device change gives.
    broken.temporaryDirectory = temporary / "missing";
    state = std::make_unique<DeviceState>("tovi.A1B2", "Phone", broken);
    Template empty;
    empty.parent = id("place:download");
    empty.name = "e.txt";
    EXPECT_EQ(systemError([&](DeviceState& s) { s.create(empty, std::nullopt, false); }),
              Error::cocoa(512, "The device refused the change."));
}

TEST_F(DeviceStateTest, ModifyRenamesMovesAndUploads) {
    start();
    list(id("place:download"));
    const std::string a = known("/sdcard/Download/a.txt");
    const std::string sub = known("/sdcard/Download/sub");
    list(id(sub));
    const std::string b = known("/sdcard/Download/sub/b.txt");

    // Rename a folder: its identifier and those below it stay.
    Template renamed;
    renamed.identifier = id(sub);
    renamed.parent = id("place:download");
    renamed.name = "sub2";
    // The rename keeps sub's identifier, and b's recorded path follows the folder to sub2.
    const auto item =
        run([&](DeviceState& s) { return s.modify(renamed, ItemFields::filename, std::nullopt); });
    EXPECT_EQ(item->itemIdentifier(), id(sub));
    EXPECT_EQ(item->filename(), "sub2");
    EXPECT_TRUE(phone->at("/sdcard/Download/sub2/b.txt"));
    EXPECT_EQ(state->index().path(b), "/sdcard/Download/sub2/b.txt");

    // Move a file into another place, with new contents dated by the item.
    const auto contents = temporary / "contents";
    std::ofstream(contents) << "new bytes";
    Template moved;
    moved.identifier = id(a);
    moved.parent = id("place:documents");
    moved.name = "a.txt";
    moved.modified = unixDate(77);
    // Both the move and the upload are asked for through the field set. The new contents are dated
    // 77 from the item, and a's recorded path moves to Documents.
    run([&](DeviceState& s) {
        return s.modify(moved, ItemFields::parentItemIdentifier | ItemFields::contents, contents);
    });
    EXPECT_EQ(phone->contents("/sdcard/Documents/a.txt"), "new bytes");
    EXPECT_EQ(phone->uploadDate("/sdcard/Documents/a.txt"), Date::fromUnix(77));
    EXPECT_EQ(state->index().path(a), "/sdcard/Documents/a.txt");

    // The same name: nothing is moved; contents only when the fields say so.
    phone->forgetCalls();
    // Name and parent already match, so nothing moves. The contents are passed but not named in
    // the fields, so nothing is uploaded either, and only a stat call happens.
    run([&](DeviceState& s) { return s.modify(moved, ItemFields::filename, contents); });
    EXPECT_EQ(phone->calls(), std::vector<std::string>{"stat /sdcard/Documents/a.txt"});
}

TEST_F(DeviceStateTest, ModifyOfFixedFoldersAndRefusedTargets) {
    start();
    list(root);
    list(id("place:internal"));
    list(id("place:download"));
    const std::string android = known("/sdcard/Android");
    const std::string sub = known("/sdcard/Download/sub");
    // Old is made after /sdcard was listed, so listing it again gives Old an identifier.
    phone->folder("/sdcard/Old");
    list(id("place:internal"));
    const std::string old = known("/sdcard/Old");

    // A protected folder or a place root: unchanged, and the phone is not asked to change anything.
    for (const std::string& fixed : {android, std::string("place:download")}) {
        Template rename;
        rename.identifier = id(fixed);
        rename.parent = id("place:internal");
        rename.name = "Renamed";
        phone->forgetCalls();
        const auto item =
            run([&](DeviceState& s) { return s.modify(rename, ItemFields::filename, std::nullopt); });
        EXPECT_EQ(item->itemIdentifier(), id(fixed));
        for (const std::string& call : phone->calls()) {
            EXPECT_TRUE(call.starts_with("stat ")) << call;
        }
    }

    struct Case {
        const char* name;
        std::string identifier;
        ItemIdentifier parent;
        std::string filename;
        Error error;
    };
    // Each of these is refused before any call to the phone, as the loop below checks.
    const Case cases[] = {
        {"into the root", sub, root, "sub", noSuchItem},
        {"unknown parent", sub, id("unknown"), "sub", noSuchItem},
        {"unknown item", "unknown", id("place:download"), "x", noSuchItem},
        {"the root", root.rawValue.str(), id("place:download"), "x", noSuchItem},
        {"onto Android", old, id("place:internal"), "Android",
         Error::cocoa(512, "\u201CAndroid\u201D isn't a valid name on the device.")},
        {"onto Download", old, id("place:internal"), "Download",
         Error::cocoa(512, "\u201CDownload\u201D isn't a valid name on the device.")},
        {"into no place", old, id(android), "data",
         Error::cocoa(512, "\u201Cdata\u201D isn't a valid name on the device.")},
        {"invalid name", old, id("place:internal"), "a/b",
         Error::cocoa(512, "\u201Ca/b\u201D isn't a valid name on the device.")},
    };
    for (const Case& c : cases) {
        Template rename;
        rename.identifier = id(c.identifier);
        rename.parent = c.parent;
        rename.name = c.filename;
        phone->forgetCalls();
        EXPECT_EQ(systemError([&](DeviceState& s) { s.modify(rename, ItemFields::filename, std::nullopt); }),
                  c.error)
            << c.name;
        EXPECT_TRUE(phone->calls().empty()) << c.name;
    }

    // A move the phone refuses leaves the index as it was.
    phone->fail("move", "/sdcard/Old /sdcard/New", FinderDeviceError::exists());
    Template rename;
    rename.identifier = id(old);
    rename.parent = id("place:internal");
    rename.name = "New";
    EXPECT_EQ(systemError([&](DeviceState& s) { s.modify(rename, ItemFields::filename, std::nullopt); }),
              Error::provider(Error::filenameCollision));
    EXPECT_EQ(state->index().path(old), "/sdcard/Old");
}

TEST_F(DeviceStateTest, Delete) {
    start();
    list(root);
    list(id("place:internal"));
    list(id("place:download"));
    const std::string android = known("/sdcard/Android");
    const std::string sub = known("/sdcard/Download/sub");
    std::filesystem::create_directories(saveFile().parent_path());

    // Place roots and the protected Android folder are refused without any call to the phone.
    for (const std::string& refused :
         {std::string("place:download"), std::string("place:internal"), android}) {
        phone->forgetCalls();
        EXPECT_EQ(systemError([&](DeviceState& s) { s.delete_(id(refused)); }),
                  Error::provider(Error::deletionRejected))
            << refused;
        EXPECT_TRUE(phone->calls().empty());
    }
    EXPECT_EQ(systemError([](DeviceState& s) { s.delete_(root); }), noSuchItem);
    EXPECT_EQ(systemError([](DeviceState& s) { s.delete_(id("unknown")); }), noSuchItem);
    // known() gives x an identifier without any listing. Because x lies in no place, deleting it
    // is rejected, and the phone is not asked.
    const std::string outside = known("/storage/emulated/x");
    EXPECT_EQ(systemError([&](DeviceState& s) { s.delete_(id(outside)); }),
              Error::provider(Error::deletionRejected));
    EXPECT_TRUE(phone->calls().empty());

    // A refused delete keeps the path in the index.
    phone->fail("delete", "/sdcard/Download/sub", FinderDeviceError::failed(""));
    EXPECT_EQ(systemError([&](DeviceState& s) { s.delete_(id(sub)); }),
              Error::cocoa(512, "The device refused the change."));
    EXPECT_EQ(state->index().path(sub), "/sdcard/Download/sub");

    phone->heal();
    // A delete that succeeds removes the item from the phone, from the index, from its parent's
    // recorded listing and from the saved JSON.
    run([&](DeviceState& s) { s.delete_(id(sub)); });
    EXPECT_FALSE(phone->at("/sdcard/Download/sub"));
    EXPECT_EQ(state->index().path(sub), std::nullopt);
    EXPECT_FALSE(state->index().folders().at("/sdcard/Download").contains("sub"));
    EXPECT_FALSE(Json::parse(readFile(saveFile()))["ids"].contains("/sdcard/Download/sub"));
}

TEST_F(DeviceStateTest, ProviderErrors) {
    // Rethrows what providerError hands back and keeps it only if it is a file provider Error.
    const auto mapped = [](std::exception_ptr error) -> std::optional<Error> {
        try {
            std::rethrow_exception(DeviceState::providerError(error));
        } catch (const Error& result) {
            return result;
        } catch (...) {
            return std::nullopt;
        }
    };
    // Each FinderDeviceError kind has its own mapping. A failure without a message gets the
    // default 512 text, and one with a message keeps it.
    EXPECT_EQ(mapped(std::make_exception_ptr(FinderDeviceError::unreachable())),
              Error::provider(Error::serverUnreachable));
    EXPECT_EQ(mapped(std::make_exception_ptr(FinderDeviceError::notFound())),
              Error::provider(Error::noSuchItem));
    EXPECT_EQ(mapped(std::make_exception_ptr(FinderDeviceError::exists())),
              Error::provider(Error::filenameCollision));
    EXPECT_EQ(mapped(std::make_exception_ptr(FinderDeviceError::failed(""))),
              Error::cocoa(512, "The device refused the change."));
    EXPECT_EQ(mapped(std::make_exception_ptr(
                  FinderDeviceError::failed("Allow Tovi to reach files on the device, then try again."))),
              Error::cocoa(512, "Allow Tovi to reach files on the device, then try again."));
    EXPECT_EQ(mapped(std::make_exception_ptr(Error::provider(Error::deletionRejected))),
              Error::provider(Error::deletionRejected));
    // An error that is neither a device error nor a provider error comes back as the very same
    // exception_ptr, and a null pointer stays null.
    const auto platform = std::make_exception_ptr(std::system_error(ENOSPC, std::system_category()));
    EXPECT_EQ(DeviceState::providerError(platform), platform);
    EXPECT_EQ(DeviceState::providerError(nullptr), nullptr);
}

TEST_F(DeviceStateTest, PerformRunsTheWorkOnTheQueueAndMapsItsError) {
    start();
    std::optional<DeviceState::ItemPointer> item;
    std::exception_ptr error;
    bool onQueue = false;
    // perform returns a progress of one unit, still at zero until the work runs on the queue. The
    // callback gets the work's result, or nullopt, along with the mapped error.
    const auto progress = state->perform(
        [&](std::optional<DeviceState::ItemPointer> result, std::exception_ptr failure) {
            item = std::move(result);
            error = failure;
        },
        [&](DeviceState& s) {
            onQueue = s.queue().isCurrent();
            return s.item(id("place:dcim"));
        });
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    executor.runUntilIdle();
    EXPECT_TRUE(onQueue);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ((*item)->filename(), "DCIM");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(progress->completedUnitCount(), 1);

    bool called = false;
    // For work that returns nothing, the callback takes only the error. A failed run leaves the
    // progress at zero completed.
    const auto failed = state->perform(
        [&](std::exception_ptr failure) {
            called = true;
            try {
                std::rethrow_exception(failure);
            } catch (const Error& mapped) {
                EXPECT_EQ(mapped, Error::provider(Error::noSuchItem));
            }
        },
        [](DeviceState& s) { s.delete_(id("unknown")); });
    executor.runUntilIdle();
    EXPECT_TRUE(called);
    EXPECT_EQ(failed->completedUnitCount(), 0);
}

// One folder listing from end to end: the state, the bridge client and a stand-in on the socket.
TEST(DeviceStateOverTheBridge, ListsAFolderThroughTheMainApplication) {
    tovi::testing::TemporaryDirectory directory;
    std::vector<Json> requests;
    // Each exchange reads one JSON request line and answers one line listing a.txt.
    tovi::testing::BridgeListener listener(
        directory / "Bridge" / "files.sock", [&](tovi::testing::BridgeListener::Exchange& exchange) {
            requests.push_back(Json::parse(*exchange.readLine()));
            exchange.send(R"({"ok":true,"entries":[{"name":"a.txt","kind":"file","size":3}]})"
                          "\n");
        });
    // No device is set, so the state talks to the socket under the group container. Its save goes
    // under the support folder.
    DeviceState::Setup setup;
    setup.groupContainer = directory.path();
    setup.applicationSupport = directory / "support";
    std::vector<DeviceState::ItemPointer> items;
    {
        DeviceState state("tovi.A1B2", "Phone", setup);
        state.perform([&](std::optional<std::vector<DeviceState::ItemPointer>> result,
                          std::exception_ptr) { items = result.value_or(items); },
                      [](DeviceState& s) { return s.list(ItemIdentifier("place:download")); });
    } // waits for the queued work and its save
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->filename(), "a.txt");
    // The single request names the operation, the place's phone path and the fingerprint "A1B2"
    // taken from the domain.
    EXPECT_EQ(requests,
              (std::vector<Json>{{{"op", "list"}, {"path", "/sdcard/Download"}, {"device", "A1B2"}}}));
    EXPECT_TRUE(std::filesystem::exists(directory / "support" / "Tovi Files" / "tovi.A1B2.json"));
}

// A phone that does not answer one exchange holds up that exchange alone: listings and lookups of other
// places go on, and the index takes what each finds, in the order the answers come.
TEST(DeviceStateOnItsQueues, AnExchangeThatHangsHoldsUpNoOtherOperation) {
    tovi::testing::TemporaryDirectory directory;
    auto phone = std::make_shared<ScriptedDevice>();
    for (const char* folder : {"/sdcard", "/sdcard/Download", "/sdcard/Documents"}) {
        phone->folder(folder);
    }
    phone->file("/sdcard/Download/slow.txt", 3);
    phone->file("/sdcard/Documents/quick.txt", 4);
    // A held exchange waits until release is called, so the listing of Download hangs.
    phone->hold("list", "/sdcard/Download");
    DeviceState::Setup setup;
    setup.applicationSupport = directory.path();
    setup.device = phone;
    DeviceState state("tovi.A1B2", "Phone", setup);
    // Whatever happens, the held exchange ends before the state waits for it.
    struct Release {
        ScriptedDevice& phone;
        ~Release() { phone.release(); }
    } release{*phone};

    using Items = std::optional<std::vector<DeviceState::ItemPointer>>;
    std::promise<std::pair<Items, std::exception_ptr>> slow;
    std::promise<std::pair<Items, std::exception_ptr>> quick;
    // Starts a listing through perform and hands its result and error to `answer` when the
    // callback runs.
    const auto listing = [&state](const char* place, auto& answer) {
        state.perform(
            [&answer](Items items, std::exception_ptr error) {
                answer.set_value({items, error});
            },
            [place](DeviceState& s) { return s.list(ItemIdentifier(place)); });
    };
    listing("place:download", slow);
    // Waits until the slow listing is really stuck on the phone before starting the quick one.
    phone->waitUntilHeld();
    listing("place:documents", quick);

    // Only a failure waits this long; the listing answers at once once nothing holds it.
    auto answered = quick.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [items, error] = answered.get();
    EXPECT_FALSE(error);
    ASSERT_TRUE(items.has_value());
    EXPECT_THAT(names(*items), testing::ElementsAre("quick.txt"));

    // The hanging exchange still ends with its own failure, and changes nothing.
    phone->fail("list", "/sdcard/Download", FinderDeviceError::unreachable());
    phone->release();
    const auto [nothing, timedOut] = slow.get_future().get();
    EXPECT_FALSE(nothing.has_value());
    try {
        std::rethrow_exception(timedOut);
    } catch (const Error& failure) {
        EXPECT_EQ(failure, unreachable);
    } catch (...) {
        ADD_FAILURE() << "not the bridge's failure";
    }
    // onQueue reads the index on the state's queue. Documents is recorded, while Download, whose
    // listing failed, is not.
    EXPECT_TRUE(state.onQueue([&] { return state.index().folders().contains("/sdcard/Documents"); }));
    EXPECT_FALSE(state.onQueue([&] { return state.index().folders().contains("/sdcard/Download"); }));
}

// A listing recorded while a change pass waits for the phone is neither undone by the pass nor reported
// again; what the pass found elsewhere is reported as usual.
TEST(DeviceStateOnItsQueues, AChangePassKeepsWhatOthersRecordedWhileItWaited) {
    tovi::testing::TemporaryDirectory directory;
    auto phone = std::make_shared<ScriptedDevice>();
    for (const char* folder : {"/sdcard", "/sdcard/Download", "/sdcard/Documents"}) {
        phone->folder(folder);
    }
    DeviceState::Setup setup;
    setup.applicationSupport = directory.path();
    setup.device = phone;
    DeviceState state("tovi.A1B2", "Phone", setup);
    // Turns perform into a future. The promise sits in a shared_ptr so that it outlives this call
    // until the callback sets it.
    const auto run = [&state](auto work) {
        auto answer = std::make_shared<std::promise<decltype(work(state))>>();
        state.perform(
            [answer](auto result, std::exception_ptr error) {
                if (error) {
                    answer->set_exception(error);
                } else {
                    answer->set_value(std::move(*result));
                }
            },
            work);
        return answer->get_future();
    };
    const auto listDocuments = [](DeviceState& s) { return s.list(ItemIdentifier("place:documents")); };
    // Both places are listed first so the later change pass covers both folders.
    run(listDocuments).get();
    run([](DeviceState& s) { return s.list(ItemIdentifier("place:download")); }).get();

    // The pass lists Documents (as it was), then waits on Download; meanwhile Documents gains a file that a
    // listing records.
    phone->file("/sdcard/Download/new.txt", 3);
    // The pass lists Documents and then hangs on Download. While it waits, a listing records
    // later.txt in Documents.
    phone->hold("list", "/sdcard/Download");
    auto pass = run([](DeviceState& s) { return s.changes(std::nullopt); });
    phone->waitUntilHeld();
    phone->file("/sdcard/Documents/later.txt", 4);
    const auto documents = run(listDocuments).get();
    ASSERT_EQ(documents.size(), 1u);
    const std::string later = documents[0]->itemIdentifier().rawValue.str();
    phone->release();

    // The pass reports only new.txt and moves the anchor to "1". later.txt, recorded while the
    // pass waited, is neither reported again nor removed from the index.
    const DeviceState::Changes changes = pass.get();
    EXPECT_THAT(names(changes.updated), testing::ElementsAre("new.txt"));
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_EQ(changes.anchor, "1");
    EXPECT_EQ(state.onQueue([&] { return state.index().path(later); }), "/sdcard/Documents/later.txt");
    EXPECT_TRUE(
        state.onQueue([&] { return state.index().path(changes.updated[0]->itemIdentifier().rawValue); })
            .has_value());
}
