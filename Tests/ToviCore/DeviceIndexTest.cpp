#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include "CountingIdentifiers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using namespace tovi::files;
using tovi::testing::CountingIdentifiers;
using Entry = DeviceIndex::Entry;
using Update = DeviceIndex::Update;

namespace {

Entry file(std::string name, std::int64_t size = 1, double modified = 0) {
    return Entry{std::move(name), false, size, Date{modified}};
}

Entry folder(std::string name) {
    return Entry{std::move(name), true, 0, Date::unixEpoch()};
}

std::string uuid(unsigned number) {
    return CountingIdentifiers::identifier(number);
}

// The saved maps, read back from the index's own JSON.
std::map<std::string, std::string> savedMap(const DeviceIndex& index, const char* name) {
    return nlohmann::json::parse(index.toJSON())[name].get<std::map<std::string, std::string>>();
}

// "paths" and "ids" mirror each other, and no place identifier is ever stored.
void expectMirrored(const DeviceIndex& index) {
    const auto paths = savedMap(index, "paths");
    const auto ids = savedMap(index, "ids");
    ASSERT_EQ(paths.size(), ids.size());
    for (const auto& [path, id] : ids) {
        const auto back = paths.find(id);
        ASSERT_NE(back, paths.end()) << path;
        EXPECT_EQ(back->second, path);
        EXPECT_FALSE(id.starts_with(DeviceIndex::placePrefix));
        EXPECT_EQ(index.path(id), path);
    }
}

class DeviceIndexTest : public testing::Test {
protected:
    CountingIdentifiers identifiers;
    DeviceIndex index{identifiers};
};

} // namespace

TEST_F(DeviceIndexTest, PlaceIdentifiersFollowThePlacesAndAreNeverStored) {
    EXPECT_EQ(index.path("place:download"), "/sdcard/Download");
    EXPECT_EQ(index.id("/sdcard/Download"), "place:download");
    EXPECT_EQ(index.path("place:music"), std::nullopt);
    EXPECT_TRUE(savedMap(index, "ids").empty());

    index.places = DevicePlace::discover(std::vector<std::string>{"Music"}, std::nullopt);
    EXPECT_EQ(index.path("place:music"), "/sdcard/Music");
    EXPECT_EQ(index.id("/sdcard"), "place:internal");
}

TEST_F(DeviceIndexTest, PathIdentifiersAreStableAcrossASaveAndARead) {
    const std::string id = index.id("/sdcard/Foo");
    EXPECT_EQ(id, uuid(1));
    EXPECT_EQ(index.id("/sdcard/Foo"), id);
    EXPECT_EQ(index.path(id), "/sdcard/Foo");

    const DeviceIndex restarted = DeviceIndex::fromJSON(index.toJSON(), identifiers);
    EXPECT_EQ(restarted, index);
    EXPECT_EQ(restarted.path(id), "/sdcard/Foo");
}

TEST_F(DeviceIndexTest, UnicodeFormsOfOnePathShareAnIdentifier) {
    const std::string id = index.id("/sdcard/caf\xC3\xA9");
    EXPECT_EQ(index.id("/sdcard/cafe\xCC\x81"), id);
    EXPECT_EQ(index.path(id), "/sdcard/caf\xC3\xA9"); // the text it was stored with
}

TEST_F(DeviceIndexTest, APlacePrefixThatNamesNoPlaceHasNoPath) {
    const DeviceIndex read = DeviceIndex::fromJSON(
        R"({"paths":{"place:gone":"/sdcard/x"},"ids":{"/sdcard/x":"place:gone"},"folders":{}})", identifiers);
    EXPECT_EQ(read.path("place:gone"), std::nullopt);
}

TEST_F(DeviceIndexTest, RecordingReportsNewAndChangedEntriesInNameOrder) {
    const std::vector<Entry> first{file("c"), file("a"), folder("b")};
    const auto changes = index.record("/sdcard/Download", first);
    EXPECT_THAT(changes.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a")},
                                                      Update{uuid(2), "/sdcard/Download/b", folder("b")},
                                                      Update{uuid(3), "/sdcard/Download/c", file("c")}));
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_EQ(index.record("/sdcard/Download", first), DeviceIndex::Changes{});

    // a grew, c was renamed to d.
    const auto second = index.record("/sdcard/Download", std::vector{file("a", 2), folder("b"), file("d")});
    EXPECT_THAT(changes.updated.size(), 3u);
    EXPECT_THAT(second.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a", 2)},
                                                     Update{uuid(4), "/sdcard/Download/d", file("d")}));
    EXPECT_THAT(second.deleted, testing::ElementsAre(uuid(3)));
    EXPECT_EQ(index.path(uuid(3)), std::nullopt);
}

TEST_F(DeviceIndexTest, AVanishedFolderIsReportedAloneAndItsSubtreeIsForgotten) {
    index.record("/sdcard", std::vector{folder("A"), folder("B")});
    index.record("/sdcard/A", std::vector{file("x")});
    index.record("/sdcard/A/deep", std::vector{file("y")});
    const std::string below = index.id("/sdcard/A/deep/y");
    // B never got an identifier of its own beyond the first record; forget it from the map first.
    index.record("/sdcard/B", std::vector{file("z")});

    const auto changes = index.record("/sdcard", std::vector{folder("B")});
    EXPECT_TRUE(changes.updated.empty());
    EXPECT_THAT(changes.deleted, testing::ElementsAre(uuid(1)));
    EXPECT_EQ(index.path(below), std::nullopt);
    EXPECT_FALSE(index.folders().contains("/sdcard/A"));
    EXPECT_FALSE(index.folders().contains("/sdcard/A/deep"));
    EXPECT_TRUE(index.folders().contains("/sdcard/B"));
    expectMirrored(index);
}

TEST_F(DeviceIndexTest, AVanishedItemWithoutIdentifierIsNotReportedButItsSubtreeGoes) {
    // The listing of /sdcard/P comes from a saved file that has no identifier for /sdcard/P itself.
    DeviceIndex read = DeviceIndex::fromJSON(
        R"({"paths":{"K":"/sdcard/P/q"},"ids":{"/sdcard/P/q":"K"},
            "folders":{"/sdcard":{"P":{"name":"P","isFolder":true,"size":0,"modified":0}},
                       "/sdcard/P":{"q":{"name":"q","isFolder":false,"size":0,"modified":0}}}})",
        identifiers);
    const auto changes = read.record("/sdcard", std::vector<Entry>{});
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_EQ(read.path("K"), std::nullopt);
    EXPECT_FALSE(read.folders().contains("/sdcard/P"));
}

TEST_F(DeviceIndexTest, TheFirstOfTwoEntriesWithOneNameWinsAndIsReportedOnce) {
    const auto changes = index.record("/sdcard/Download", std::vector{file("a", 1), file("b"), file("a", 2)});
    EXPECT_THAT(changes.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a", 1)},
                                                      Update{uuid(2), "/sdcard/Download/b", file("b")}));
    EXPECT_EQ(index.folders().at("/sdcard/Download").at("a"), file("a", 1));
    // A decomposed spelling of a stored name is the same name.
    const auto unicode =
        index.record("/sdcard/x", std::vector{file("caf\xC3\xA9", 1), file("cafe\xCC\x81", 2)});
    ASSERT_EQ(unicode.updated.size(), 1u);
    EXPECT_EQ(unicode.updated[0].entry.size, 1);
}

TEST_F(DeviceIndexTest, MovingCarriesIdentifiersListingsAndTheCachedEntry) {
    index.record("/sdcard", std::vector{folder("a"), folder("ab"), file("f", 7, 3)});
    index.record("/sdcard/a", std::vector{file("x")});
    const std::string a = index.id("/sdcard/a");
    const std::string x = index.id("/sdcard/a/x");
    const std::string ab = index.id("/sdcard/ab");

    index.moved("/sdcard/a", "/sdcard/b");
    EXPECT_EQ(index.id("/sdcard/b"), a);
    EXPECT_EQ(index.id("/sdcard/b/x"), x);
    EXPECT_EQ(index.path(ab), "/sdcard/ab");
    EXPECT_FALSE(index.folders().contains("/sdcard/a"));
    EXPECT_EQ(index.folders().at("/sdcard/b").size(), 1u);
    const auto& root = index.folders().at("/sdcard");
    EXPECT_FALSE(root.contains("a"));
    EXPECT_EQ(root.at("b"), folder("b"));

    // Into a folder without a cached listing: the entry leaves the old listing only.
    index.moved("/sdcard/f", "/sdcard/uncached/g");
    EXPECT_FALSE(index.folders().at("/sdcard").contains("f"));
    EXPECT_FALSE(index.folders().contains("/sdcard/uncached"));
    expectMirrored(index);
}

TEST_F(DeviceIndexTest, MovingOntoAPathWithStaleIdentifiersForgetsThemFirst) {
    index.record("/sdcard", std::vector{folder("old"), folder("new")});
    index.record("/sdcard/new", std::vector{file("stale")});
    index.record("/sdcard/old", std::vector{file("kept")});
    const std::string old = index.id("/sdcard/old");
    const std::string stale = index.id("/sdcard/new/stale");

    index.moved("/sdcard/old", "/sdcard/new");
    EXPECT_EQ(index.id("/sdcard/new"), old);
    EXPECT_EQ(index.path(stale), std::nullopt);
    EXPECT_FALSE(index.folders().at("/sdcard/new").contains("stale"));
    EXPECT_TRUE(index.folders().at("/sdcard/new").contains("kept"));
    expectMirrored(index);
}

TEST_F(DeviceIndexTest, RemovedAndAdded) {
    index.record("/sdcard", std::vector{folder("a"), file("b")});
    index.record("/sdcard/a", std::vector{file("x")});
    const std::string a = index.id("/sdcard/a");

    EXPECT_EQ(index.removed("/sdcard/a"), a);
    EXPECT_FALSE(index.folders().at("/sdcard").contains("a"));
    EXPECT_FALSE(index.folders().contains("/sdcard/a"));
    EXPECT_EQ(index.removed("/sdcard/never"), std::nullopt);

    index.added(file("c", 4), "/sdcard");
    EXPECT_EQ(index.folders().at("/sdcard").at("c"), file("c", 4));
    const DeviceIndex before = index;
    index.added(file("c"), "/sdcard/uncached");
    EXPECT_EQ(index, before);
    expectMirrored(index);
}

TEST_F(DeviceIndexTest, SavedFileFormat) {
    index.record("/sdcard/Download", std::vector{Entry{"a", false, 5, Date::unixEpoch()}});
    const auto json = nlohmann::json::parse(index.toJSON());
    EXPECT_EQ(json["paths"][uuid(1)], "/sdcard/Download/a");
    EXPECT_EQ(json["ids"]["/sdcard/Download/a"], uuid(1));
    EXPECT_EQ(json["folders"]["/sdcard/Download"]["a"],
              (nlohmann::json{{"name", "a"}, {"isFolder", false}, {"size", 5}, {"modified", -978307200.0}}));
    EXPECT_EQ(json["places"].size(), 3u);
    EXPECT_EQ(json["places"][0]["id"], "download");
}

TEST_F(DeviceIndexTest, DatesSurviveASaveSoNothingLooksUpdatedAfterARestart) {
    const std::vector<Entry> listing{file("a", 1, Date::fromUnix(1700000000.123).sinceReferenceDate),
                                     file("b", 1, Date::fromUnix(1.5).sinceReferenceDate),
                                     file("c", 1, Date::fromUnix(0.1).sinceReferenceDate)};
    index.record("/sdcard/Download", listing);
    DeviceIndex restarted = DeviceIndex::fromJSON(index.toJSON(), identifiers);
    EXPECT_EQ(restarted.record("/sdcard/Download", listing), DeviceIndex::Changes{});
}

TEST_F(DeviceIndexTest, ReadingFailsAsAWhole) {
    const std::string entry = R"({"name":"a","isFolder":false,"size":1,"modified":0})";
    const std::pair<std::string, bool> files[] = {
        {R"({"paths":{},"ids":{},"folders":{}})", true},
        {R"({"paths":{},"ids":{},"folders":{},"places":null,"extra":1})", true},
        {R"({"paths":{},"ids":{},"folders":{"/x":{"a":)" + entry + "}}}", true},
        {R"({"paths":{},"folders":{}})", false},
        {R"({"paths":{},"ids":null,"folders":{}})", false},
        {R"({"paths":{},"ids":{"/x":5},"folders":{}})", false},
        {R"({"paths":{},"ids":{},"folders":{"/x":{"a":{"name":"a","isFolder":false,"size":"1","modified":0}}}})",
         false},
        {R"({"paths":{},"ids":{},"folders":{"/x":{"a":{"name":"a","isFolder":false,"modified":0}}}})", false},
        {R"({"paths":{},"ids":{},"folders":{},"places":[{"id":"x","title":"X","path":"/x","icon":"disk","group":"storage"}]})",
         false},
        {R"({"paths":{},"ids":{},"folders":{},"places":{}})", false},
        {"[]", false},
        {"{", false},
        // Nesting is bounded before anything is built: an extra member 64 deep is read, 65 deep refused.
        {R"({"paths":{},"ids":{},"folders":{},"extra":)" + std::string(63, '[') + std::string(63, ']') + "}",
         true},
        {R"({"paths":{},"ids":{},"folders":{},"extra":)" + std::string(64, '[') + std::string(64, ']') + "}",
         false},
        {"{\"paths\":{},\"ids\":{},\"folders\":{\"/x\xFF\":{}}}", false}, // not UTF-8: not ours
    };
    for (const auto& [json, reads] : files) {
        if (reads) {
            EXPECT_NO_THROW(DeviceIndex::fromJSON(json, identifiers)) << json;
        } else {
            EXPECT_THROW(DeviceIndex::fromJSON(json, identifiers), std::invalid_argument) << json;
        }
    }
    EXPECT_EQ(DeviceIndex::fromJSON(files[0].first, identifiers).places, DevicePlace::defaults());
}

// Random sequences of every operation keep the two identifier maps mirrors of each other.
TEST_F(DeviceIndexTest, IdentifierMapsStayMirrorsThroughRandomOperations) {
    const std::vector<std::string> folders{"/sdcard", "/sdcard/a", "/sdcard/b", "/sdcard/a/b", "/sdcard/b/a"};
    const std::vector<std::string> names{"a", "b", "c"};
    std::mt19937 random(20240601);
    const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
    const auto anyPath = [&] {
        return random() % 3 == 0 ? pick(folders) : pick(folders) + "/" + pick(names);
    };

    for (int step = 0; step < 2000; ++step) {
        switch (random() % 5) {
        case 0: {
            std::vector<Entry> entries;
            for (const std::string& name : names) {
                if (random() % 2) {
                    entries.push_back(random() % 2 ? folder(name) : file(name, random() % 3));
                }
            }
            index.record(pick(folders), entries);
            break;
        }
        case 1:
            index.id(anyPath());
            break;
        case 2:
            index.moved(anyPath(), anyPath());
            break;
        case 3:
            index.removed(anyPath());
            break;
        default:
            index.added(file(pick(names), random() % 3), pick(folders));
            break;
        }
        expectMirrored(index);
        if (HasFatalFailure() || HasNonfatalFailure()) {
            FAIL() << "after step " << step;
        }
    }
}
