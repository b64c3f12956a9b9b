/*
 * Tests DeviceIndex, which hands out stable identifiers for device paths, keeps an
 * identifier-to-path map and its mirror, and caches folder listings keyed by name. Recording a
 * listing reports new, changed and vanished entries, and moved, removed and added keep the maps
 * and listings in step. Place roots answer with computed "place:" identifiers that are never
 * stored. The saved JSON has to read back exactly, even when it is fed in small pieces, and any
 * text that isn't well-formed JSON of the expected shape is refused. PlainIndex, a reference
 * model, is run against the real index on random operations, and the two must give the same
 * answers and the same saved file.
 */
#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include "CountingIdentifiers.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <span>

using namespace tovi::files;
using tovi::testing::CountingIdentifiers;
using Entry = DeviceIndex::Entry;
using Update = DeviceIndex::Update;

namespace {

// modified is handed straight to Date, so it counts seconds since the reference date; tests built
// from Unix times pass fromUnix(...).sinceReferenceDate.
Entry file(std::string name, std::int64_t size = 1, double modified = 0) {
    return Entry{std::move(name), false, size, Date{modified}};
}

// Every folder entry has size 0 and the Unix epoch as its date, so a moved folder compares equal
// to folder(newName).
Entry folder(std::string name) {
    return Entry{std::move(name), true, 0, Date::unixEpoch()};
}

// Identifiers come from the counting generator in order, starting at 1, and the tests predict them
// by that count.
std::string uuid(unsigned number) {
    return CountingIdentifiers::identifier(number);
}

// The saved maps, read back from the index's own JSON.
std::map<std::string, std::string> savedMap(const DeviceIndex& index, const char* name) {
    return nlohmann::json::parse(index.toJSON())[name].get<std::map<std::string, std::string>>();
}

// "paths" and "ids" mirror each other, and no place identifier is ever stored.
void expectMirrored(const DeviceIndex& index) {
    // With equal sizes, finding each id back in "paths" with the same path proves the two maps are
    // exact mirrors of each other.
    const auto paths = savedMap(index, "paths");
    const auto ids = savedMap(index, "ids");
    ASSERT_EQ(paths.size(), ids.size());
    for (const auto& [path, id] : ids) {
        const auto back = paths.find(id);
        ASSERT_NE(back, paths.end()) << path;
        EXPECT_EQ(back->second, path);
        EXPECT_FALSE(id.starts_with(DeviceIndex::placePrefix));
        // The live lookup has to agree with what the saved file holds.
        EXPECT_EQ(index.path(id), path);
    }
}

class DeviceIndexTest : public testing::Test {
protected:
    // index keeps a reference to identifiers, and members are built in declaration order, so
    // identifiers has to stay declared first.
    CountingIdentifiers identifiers;
    DeviceIndex index{identifiers};
};

} // namespace

TEST_F(DeviceIndexTest, PlaceIdentifiersFollowThePlacesAndAreNeverStored) {
    EXPECT_EQ(index.path("place:download"), "/sdcard/Download");
    EXPECT_EQ(index.id("/sdcard/Download"), "place:download");
    // The default places hold no music place.
    EXPECT_EQ(index.path("place:music"), std::nullopt);
    // Asking for a place root's identifier stores nothing.
    EXPECT_TRUE(savedMap(index, "ids").empty());

    // Place identifiers are resolved against the current places on each lookup, so replacing the
    // places changes the answers at once.
    index.places = DevicePlace::discover(std::vector<std::string>{"Music"}, std::nullopt);
    EXPECT_EQ(index.path("place:music"), "/sdcard/Music");
    EXPECT_EQ(index.id("/sdcard"), "place:internal");
}

TEST_F(DeviceIndexTest, PathIdentifiersAreStableAcrossASaveAndARead) {
    const auto id = index.id("/sdcard/Foo");
    // The first identifier made is the generator's first; asking again for the same path makes no
    // second one.
    EXPECT_EQ(id, uuid(1));
    EXPECT_EQ(index.id("/sdcard/Foo"), id);
    EXPECT_EQ(index.path(id), "/sdcard/Foo");

    // The restarted index shares the generator, and equality covers its maps and listings.
    const DeviceIndex restarted = DeviceIndex::fromJSON(index.toJSON(), identifiers);
    EXPECT_EQ(restarted, index);
    EXPECT_EQ(restarted.path(id), "/sdcard/Foo");
}

TEST_F(DeviceIndexTest, UnicodeFormsOfOnePathShareAnIdentifier) {
    const auto id = index.id("/sdcard/caf\xC3\xA9");
    EXPECT_EQ(index.id("/sdcard/cafe\xCC\x81"), id);
    // Each path keeps the spelling it was first stored with.
    EXPECT_EQ(index.path(id), "/sdcard/caf\xC3\xA9"); // the text it was stored with
}

TEST_F(DeviceIndexTest, APlacePrefixThatNamesNoPlaceHasNoPath) {
    const DeviceIndex read = DeviceIndex::fromJSON(
        R"({"paths":{"place:gone":"/sdcard/x"},"ids":{"/sdcard/x":"place:gone"},"folders":{}})", identifiers);
    // A "place:" identifier resolves only through places, even when the saved maps hold that key.
    EXPECT_EQ(read.path("place:gone"), std::nullopt);
}

TEST_F(DeviceIndexTest, RecordingReportsNewAndChangedEntriesInNameOrder) {
    const std::vector<Entry> first{file("c"), file("a"), folder("b")};
    const auto changes = index.record("/sdcard/Download", first);
    // Updates come out sorted by name, and identifiers are made in that order: a, b, c get 1, 2, 3
    // although the input was c, a, b.
    EXPECT_THAT(changes.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a")},
                                                      Update{uuid(2), "/sdcard/Download/b", folder("b")},
                                                      Update{uuid(3), "/sdcard/Download/c", file("c")}));
    EXPECT_TRUE(changes.deleted.empty());
    // The same listing again reports no change.
    EXPECT_EQ(index.record("/sdcard/Download", first), DeviceIndex::Changes{});

    // a grew, c was renamed to d.
    const auto second = index.record("/sdcard/Download", std::vector{file("a", 2), folder("b"), file("d")});
    EXPECT_THAT(changes.updated.size(), 3u);
    // b is unchanged and left out, d is new and gets identifier 4, and c's identifier 3 is
    // reported deleted and forgotten.
    EXPECT_THAT(second.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a", 2)},
                                                     Update{uuid(4), "/sdcard/Download/d", file("d")}));
    EXPECT_THAT(second.deleted, testing::ElementsAre(uuid(3)));
    EXPECT_EQ(index.path(uuid(3)), std::nullopt);
}

TEST_F(DeviceIndexTest, AVanishedFolderIsReportedAloneAndItsSubtreeIsForgotten) {
    index.record("/sdcard", std::vector{folder("A"), folder("B")});
    index.record("/sdcard/A", std::vector{file("x")});
    index.record("/sdcard/A/deep", std::vector{file("y")});
    const auto below = index.id("/sdcard/A/deep/y");
    // B never got an identifier of its own beyond the first record; forget it from the map first.
    index.record("/sdcard/B", std::vector{file("z")});

    // Listing /sdcard with only B removes A. Only A's identifier, the first made, is reported,
    // while the identifiers of x and y below it are forgotten without a report.
    const auto changes = index.record("/sdcard", std::vector{folder("B")});
    EXPECT_TRUE(changes.updated.empty());
    EXPECT_THAT(changes.deleted, testing::ElementsAre(uuid(1)));
    EXPECT_EQ(index.path(below), std::nullopt);
    // The cached listings below the vanished folder go too, while B's stays.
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
    // P had a cached entry but no identifier, so nothing is reported, yet q's identifier K and P's
    // own listing are dropped.
    const auto changes = read.record("/sdcard", std::vector<Entry>{});
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_EQ(read.path("K"), std::nullopt);
    EXPECT_FALSE(read.folders().contains("/sdcard/P"));
}

TEST_F(DeviceIndexTest, TheFirstOfTwoEntriesWithOneNameWinsAndIsReportedOnce) {
    const auto changes = index.record("/sdcard/Download", std::vector{file("a", 1), file("b"), file("a", 2)});
    // Only the first "a" is reported, and the cache keeps it as well.
    EXPECT_THAT(changes.updated, testing::ElementsAre(Update{uuid(1), "/sdcard/Download/a", file("a", 1)},
                                                      Update{uuid(2), "/sdcard/Download/b", file("b")}));
    EXPECT_EQ(index.folders().at("/sdcard/Download").at("a"), file("a", 1));
    // A decomposed spelling of a stored name is the same name.
    const auto unicode =
        index.record("/sdcard/x", std::vector{file("caf\xC3\xA9", 1), file("cafe\xCC\x81", 2)});
    // Equivalent spellings count as duplicates, so the first spelling, with size 1, is the one
    // kept.
    ASSERT_EQ(unicode.updated.size(), 1u);
    EXPECT_EQ(unicode.updated[0].entry.size, 1);
}

TEST_F(DeviceIndexTest, MovingCarriesIdentifiersListingsAndTheCachedEntry) {
    // Recording makes identifiers in name order: a, ab, f.
    index.record("/sdcard", std::vector{folder("a"), folder("ab"), file("f", 7, 3)});
    index.record("/sdcard/a", std::vector{file("x")});
    const auto a = index.id("/sdcard/a");
    const auto x = index.id("/sdcard/a/x");
    const auto ab = index.id("/sdcard/ab");

    // Every identifier at or below the old path is carried to the new one. ab stays put because
    // "/sdcard/ab" is not below "/sdcard/a" at a component boundary.
    index.moved("/sdcard/a", "/sdcard/b");
    EXPECT_EQ(index.id("/sdcard/b"), a);
    EXPECT_EQ(index.id("/sdcard/b/x"), x);
    EXPECT_EQ(index.path(ab), "/sdcard/ab");
    EXPECT_FALSE(index.folders().contains("/sdcard/a"));
    // The listing of the moved folder goes with it to the new key.
    EXPECT_EQ(index.folders().at("/sdcard/b").size(), 1u);
    const auto& root = index.folders().at("/sdcard");
    EXPECT_FALSE(root.contains("a"));
    // In the parent listing the cached entry is renamed to b and keeps everything else.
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
    const auto old = index.id("/sdcard/old");
    const auto stale = index.id("/sdcard/new/stale");

    // Identifiers and listings already at or below the target that don't come from the source are
    // dropped before the carry, so the target ends up with the source's identifier and listing
    // only.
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
    const auto a = index.id("/sdcard/a");

    // removed answers with the path's identifier, drops its entry from the parent listing and
    // forgets its subtree.
    EXPECT_EQ(index.removed("/sdcard/a"), a);
    EXPECT_FALSE(index.folders().at("/sdcard").contains("a"));
    EXPECT_FALSE(index.folders().contains("/sdcard/a"));
    // A path never known gives nullopt.
    EXPECT_EQ(index.removed("/sdcard/never"), std::nullopt);

    // added writes into a cached listing without making an identifier; expectMirrored below
    // confirms the maps are unchanged.
    index.added(file("c", 4), "/sdcard");
    EXPECT_EQ(index.folders().at("/sdcard").at("c"), file("c", 4));
    const DeviceIndex before = index;
    // Adding into a folder with no cached listing changes nothing at all.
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
    // The default three places are saved, with download first.
    EXPECT_EQ(json["places"].size(), 3u);
    EXPECT_EQ(json["places"][0]["id"], "download");
}

TEST_F(DeviceIndexTest, DatesSurviveASaveSoNothingLooksUpdatedAfterARestart) {
    // The fractional and very small dates have to read back bit for bit; otherwise relisting after
    // a restart would report each file as updated.
    const std::vector<Entry> listing{file("a", 1, Date::fromUnix(1700000000.123).sinceReferenceDate),
                                     file("b", 1, Date::fromUnix(1.5).sinceReferenceDate),
                                     file("c", 1, Date::fromUnix(0.1).sinceReferenceDate)};
    index.record("/sdcard/Download", listing);
    DeviceIndex restarted = DeviceIndex::fromJSON(index.toJSON(), identifiers);
    EXPECT_EQ(restarted.record("/sdcard/Download", listing), DeviceIndex::Changes{});
}

TEST_F(DeviceIndexTest, ReadingFailsAsAWhole) {
    const std::string entry = R"({"name":"a","isFolder":false,"size":1,"modified":0})";
    // A file reads only with "paths", "ids" and "folders" as objects of the right value types.
    // "places" may be missing or null but not an object, and each entry needs a name, a folder
    // flag, a date and a size. The size is an integral number, taken even when written 1.0, but
    // 1.5 and one past the signed 64-bit range are refused.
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
        // Members in any order, and unknown ones of any shape passed over, in the entries too.
        {R"({"places":null,"folders":{"/x":{"a":{"extra":[{"deep":[1]}],"modified":0,"size":1.0,"isFolder":false,"name":"a"}}},"ids":{"/x/a":"ID"},"paths":{"ID":"/x/a"}})",
         true},
        {R"({"paths":{},"ids":{},"folders":{"/x":{"a":{"name":"a","isFolder":false,"size":1.5,"modified":0}}}})",
         false},
        {R"({"paths":{},"ids":{},"folders":{"/x":{"a":{"name":"a","isFolder":false,"size":9223372036854775808,"modified":0}}}})",
         false},
        {R"({"paths":{"ID":[]},"ids":{},"folders":{}})", false},
        {R"({"paths":{},"ids":{},"folders":{"/x":[]}})", false},
        {R"({"paths":{},"ids":{},"folders":{},"places":[5]})", false},
        // A text or a number is at most 1 MiB, checked before the reader gathers more; spaces are not
        // gathered.
        {R"({"paths":{},"ids":{},"folders":{},"extra":")" + std::string(1 << 20, 'x') + "\"}", true},
        {R"({"paths":{},"ids":{},"folders":{},"extra":")" + std::string((1 << 20) + 1, 'x') + "\"}", false},
        {R"({"paths":{},"ids":{},"folders":{},"extra":1)" + std::string(1 << 20, '0') + "}", false},
        {R"({"paths":{},"ids":{},"folders":{},"extra":)" + std::string((1 << 20) + 1, ' ') + "1}", true},
    };
    for (const auto& [json, reads] : files) {
        if (reads) {
            EXPECT_NO_THROW(DeviceIndex::fromJSON(json, identifiers)) << json;
        } else {
            // Every refusal, whatever its cause, surfaces as std::invalid_argument, so a caller
            // needs only one catch.
            EXPECT_THROW(DeviceIndex::fromJSON(json, identifiers), std::invalid_argument) << json;
        }
    }
    // A file without places reads with the defaults.
    EXPECT_EQ(DeviceIndex::fromJSON(files[0].first, identifiers).places, DevicePlace::defaults());
}

// The saved index's reader takes JSON and nothing else: each value stands as an unknown member of a file that
// reads otherwise.
TEST_F(DeviceIndexTest, ReadingTakesJSONAndNothingElse) {
    // Strings need valid escapes, paired surrogates, valid UTF-8 and no raw control characters.
    // Numbers follow JSON's grammar strictly: an integer beyond 64 bits reads as a double, and
    // underflow reads as zero, while overflow is refused.
    const std::pair<std::string, bool> values[] = {
        {R"("plain \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\udcf7 \u0000")", true},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7 \xF4\x8F\xBF\xBF\"", true},
        {R"("\ud83d")", false},          // half of a pair
        {R"("\udcf7")", false},          // the second half alone
        {R"("\ud83d\u0041")", false},    // a first half and no second
        {R"("\x")", false},              // no such escape
        {R"("\u12G4")", false},          // not hexadecimal
        {"\"tab\there\"", false},        // a control character unescaped
        {"\"\xC0\xAF\"", false},         // an overlong form
        {"\"\xED\xA0\x80\"", false},     // a surrogate written as UTF-8
        {"\"\xF4\x90\x80\x80\"", false}, // beyond U+10FFFF
        {"\"\xE2\x82\"", false},         // a sequence cut short
        {"\"\x80\"", false},             // a continuation byte alone
        {"\"open", false},
        {"0", true},
        {"-0.5e-3", true},
        {"1E+2", true},
        {"18446744073709551616", true}, // beyond 64 bits: a double
        {"1e-400", true},               // too small to tell from zero
        {"1e400", false},               // beyond a double
        {"01", false},
        {"1.", false},
        {".5", false},
        {"-", false},
        {"1e", false},
        {"+1", false},
        {"1-2", false},
        {"true", true},
        {"tru", false},
        {"nul", false},
        {"[1,2,[],{}]", true},
        {"[1,]", false},
        {"[1 2]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({1:1})", false},
    };
    for (const auto& [value, reads] : values) {
        // Each value sits as an unknown member of an otherwise valid file, so whether it reads
        // depends on that value alone.
        const std::string json = R"({"paths":{},"ids":{},"folders":{},"extra":)" + value + "}";
        if (reads) {
            EXPECT_NO_THROW(DeviceIndex::fromJSON(json, identifiers)) << value;
        } else {
            EXPECT_THROW(DeviceIndex::fromJSON(json, identifiers), std::invalid_argument) << value;
        }
    }
    // Text after the closing brace is refused.
    EXPECT_THROW(DeviceIndex::fromJSON(R"({"paths":{},"ids":{},"folders":{}} x)", identifiers),
                 std::invalid_argument);
    EXPECT_THROW(DeviceIndex::fromJSON("", identifiers), std::invalid_argument);
    const DeviceIndex read = DeviceIndex::fromJSON(
        R"({"paths":{},"ids":{},"folders":{"/x":{"e":{"name":"caf\u00e9 \ud83d\udcf7","isFolder":false,"size":1,"modified":0}}}})",
        identifiers);
    // The escapes decode to the UTF-8 bytes of the name. The listing is then found by the entry's
    // name, not by its member key "e".
    EXPECT_TRUE(read.folders().at("/x").contains("caf\xC3\xA9 \xF0\x9F\x93\xB7"));
}

// A saved index is read as the file comes, in pieces of any size: every listing entry for entry, in its
// order, every identifier where it was, and the places, so that it writes back byte for byte.
TEST_F(DeviceIndexTest, ASavedIndexReadsBackEntryForEntryWithItsIdentifiers) {
    // Discovered places differ from the defaults, so the saved places have to round-trip too.
    index.places = DevicePlace::discover(std::vector<std::string>{"Music"}, std::nullopt);
    std::vector<Entry> listing;
    for (int number = 0; number < 3000; ++number) {
        // There are 3000 entries, every seventh a folder, with growing sizes and dates that step
        // by an eighth of a second.
        listing.push_back(number % 7 == 0 ? folder("Folder " + std::to_string(number))
                                          : file("IMG_" + std::to_string(number) + ".jpg", number * 1000 + 17,
                                                 Date::fromUnix(1.7e9 + number / 8.0).sinceReferenceDate));
    }
    // These names need escaping in JSON, and one carries a decomposed accent.
    listing.push_back(file("Caf\xC3\xA9 \"quoted\"\\\t.txt"));
    listing.push_back(file("\xF0\x9F\x93\xB7 e\xCC\x81"));
    // record fills shown with one identifier per entry, in listing order.
    std::vector<DeviceIndex::Shown> shown;
    index.record("/sdcard/DCIM/Camera", listing, shown);
    index.record("/sdcard/Music", std::vector{file("song.mp3"), folder("Albums")});
    const auto song = index.id("/sdcard/Music/song.mp3");
    // An identifier for a path that was never listed has to survive the save as well.
    const auto loose = index.id("/sdcard/Documents/never listed.pdf");
    const std::string json = index.toJSON();

    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), json.size()}) {
        std::string_view rest = json;
        std::size_t asked = 0;
        // The callback copies at most piece bytes into the reader's buffer and returns the count,
        // which is 0 once the text is used up.
        const DeviceIndex read = DeviceIndex::readJSON(
            [&](std::span<char> into) {
                ++asked;
                const std::size_t count = std::min({into.size(), rest.size(), piece});
                std::copy_n(rest.data(), count, into.data());
                rest.remove_prefix(count);
                return count;
            },
            identifiers);
        // With at least size / piece calls, the reader evidently took the file in the pieces it
        // was given rather than needing it whole.
        EXPECT_GE(asked, json.size() / piece) << piece;
        EXPECT_EQ(read, index) << piece;
        // Writing the read index again gives back the saved text byte for byte.
        EXPECT_EQ(read.toJSON(), json) << piece;
        EXPECT_EQ(read.places, index.places);
        const DeviceIndex::Listing& camera = read.folders().at("/sdcard/DCIM/Camera");
        ASSERT_EQ(camera.size(), listing.size());
        for (std::size_t at = 0; at < listing.size(); ++at) {
            const std::string path = "/sdcard/DCIM/Camera/" + listing[at].name.str();
            ASSERT_EQ(camera.at(listing[at].name), listing[at]) << path;
            ASSERT_EQ(read.path(shown[at].id), path);
        }
        EXPECT_EQ(read.path(song), "/sdcard/Music/song.mp3");
        EXPECT_EQ(read.path(loose), "/sdcard/Documents/never listed.pdf");
        // The read index holds as many identifiers as the one saved.
        EXPECT_EQ(read.identifierCount(), index.identifierCount());
    }
    // Nothing read anew makes an identifier.
    DeviceIndex read = DeviceIndex::fromJSON(json, identifiers);
    // Asking about paths already saved answers with their saved identifiers, and the count shows
    // none was made.
    EXPECT_EQ(read.id("/sdcard/DCIM/Camera/IMG_1.jpg"), shown[1].id);
    EXPECT_EQ(read.id("/sdcard/Documents/never listed.pdf"), loose);
    EXPECT_EQ(read.identifierCount(), index.identifierCount());
}

// Random sequences of every operation keep the two identifier maps mirrors of each other.
TEST_F(DeviceIndexTest, IdentifierMapsStayMirrorsThroughRandomOperations) {
    const std::vector<std::string> folders{"/sdcard", "/sdcard/a", "/sdcard/b", "/sdcard/a/b", "/sdcard/b/a"};
    const std::vector<std::string> names{"a", "b", "c"};
    // A fixed seed makes each failing run repeatable.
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
            // Asking for an unknown path makes an identifier, so this step also grows the maps.
            index.id(anyPath());
            break;
        case 2:
            // from and to are drawn independently, so they can be the same path or one can lie
            // inside the other.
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
        // An ASSERT inside expectMirrored returns only from that helper, so the loop checks for
        // failures itself and stops with the step number.
        if (HasFatalFailure() || HasNonfatalFailure()) {
            FAIL() << "after step " << step;
        }
    }
}

namespace {

// The index as its rules are written down: two flat maps of identifiers keyed by whole paths, and cached
// listings keyed by name, each map in canonical order; written with the JSON library's own document and
// writer. The index must answer, change and save exactly as it does.
class PlainIndex {
public:
    using Texts = std::map<std::string, std::string, tovi::files::text::Less>;
    using Listing = std::map<std::string, Entry, tovi::files::text::Less>;

    explicit PlainIndex(CountingIdentifiers& identifiers) : identifiers_(identifiers) {}

    // It starts from the same defaults as DeviceIndex, so the saved places match.
    std::vector<DevicePlace> places = DevicePlace::defaults();

    std::optional<std::string> path(const std::string& id) const {
        // A "place:" identifier is looked up among the current places and never in the stored
        // maps.
        if (id.starts_with(DeviceIndex::placePrefix)) {
            const DevicePlace* place =
                withId(places, std::string_view(id).substr(DeviceIndex::placePrefix.size()));
            return place ? std::optional(place->path) : std::nullopt;
        }
        const auto found = paths_.find(id);
        return found == paths_.end() ? std::nullopt : std::optional(found->second);
    }

    std::string id(const std::string& path) {
        // Place roots are checked first, by equivalence, so a path at a place root is never given
        // a stored identifier.
        for (const DevicePlace& place : places) {
            if (tovi::files::text::equivalent(place.path, path)) {
                return std::string(DeviceIndex::placePrefix) + place.id;
            }
        }
        // Lookups use text::Less, the order the tests above show treating composed and decomposed
        // spellings as one path.
        if (const auto found = ids_.find(path); found != ids_.end()) {
            return found->second;
        }
        // A fresh identifier is written into both maps so they stay mirrors.
        std::string made = identifiers_.next();
        ids_.emplace(path, made);
        paths_.insert_or_assign(made, path);
        return made;
    }

    DeviceIndex::Changes record(const std::string& folder, const std::vector<Entry>& entries) {
        // previous is a copy, because the folder's entry in folders_ is replaced at the end.
        Listing previous;
        if (const auto cached = folders_.find(folder); cached != folders_.end()) {
            previous = cached->second;
        }
        std::vector<Entry> sorted = entries;
        // The sort is stable, so among equal names the first in the input comes first and is the
        // one reported.
        std::ranges::stable_sort(sorted, [](const Entry& a, const Entry& b) {
            return tovi::files::text::compare(a.name, b.name) < 0;
        });
        Listing next;
        // The unsorted input is emplaced here, and emplace never overwrites, so the first of any
        // duplicate names is the one cached, matching the report.
        for (const Entry& entry : entries) {
            next.emplace(entry.name.str(), entry);
        }
        DeviceIndex::Changes changes;
        std::optional<std::string> last;
        for (const Entry& entry : sorted) {
            // After the sort, equivalent spellings sit next to each other, so comparing with the
            // last reported name is enough to skip them.
            if (last && tovi::files::text::equivalent(*last, entry.name)) {
                continue;
            }
            last = entry.name.str();
            const auto before = previous.find(entry.name);
            if (before == previous.end() || !(before->second == entry)) {
                const std::string path = DevicePath::join(folder, entry.name);
                // Reporting a new or changed entry makes its identifier if it has none.
                changes.updated.push_back(Update{id(path), path, entry});
            }
        }
        for (const auto& [name, entry] : previous) {
            if (next.contains(name)) {
                continue;
            }
            const std::string path = DevicePath::join(folder, name);
            // A vanished name is reported only if it had an identifier, but its subtree is
            // forgotten either way.
            if (const auto known = ids_.find(path); known != ids_.end()) {
                changes.deleted.push_back(known->second);
            }
            removeTree(path);
        }
        // Erasing before emplacing stores the key in this call's spelling of folder;
        // insert_or_assign would keep the old key's text.
        erase(folders_, folder);
        folders_.emplace(folder, std::move(next));
        return changes;
    }

    void moved(const std::string& from, const std::string& to) {
        // Paths under the target that also lie under the source are about to be carried, so they
        // are not counted as stale.
        const auto stale = [&](const std::string& path) {
            return !tovi::files::text::isAtOrBelow(path, from);
        };
        for (const std::string& path : keysAtOrBelow(ids_, to)) {
            if (stale(path)) {
                forget(path);
            }
        }
        for (const std::string& folder : keysAtOrBelow(folders_, to)) {
            if (stale(folder)) {
                erase(folders_, folder);
            }
        }
        const auto rekeyed = [&](const std::string& path) {
            // The source prefix is swapped for the target and the rest is kept. For example, from
            // "/sdcard/a" and to "/sdcard/b", the path "/sdcard/a/x" has its rest at 9 and becomes
            // "/sdcard/b/x". The dereference is safe because every key passed in comes from
            // keysAtOrBelow(from).
            return to + path.substr(*tovi::files::text::restAfter(path, from));
        };
        // Every carried pair is gathered and erased before any is inserted, so a new key can't
        // meet an old one that is still due to move.
        std::vector<std::pair<std::string, std::string>> carried;
        for (const std::string& path : keysAtOrBelow(ids_, from)) {
            carried.emplace_back(rekeyed(path), ids_.find(path)->second);
            erase(ids_, path);
        }
        for (auto& [path, id] : carried) {
            paths_.insert_or_assign(id, path);
            ids_.insert_or_assign(path, id);
        }
        std::vector<std::pair<std::string, Listing>> listings;
        for (const std::string& folder : keysAtOrBelow(folders_, from)) {
            listings.emplace_back(rekeyed(folder), folders_.find(folder)->second);
            erase(folders_, folder);
        }
        for (auto& [folder, listing] : listings) {
            folders_.insert_or_assign(folder, listing);
        }
        // Last, the entry itself leaves the source's parent listing, takes the target's last
        // component as its name and goes into the target's parent listing, if that one is cached.
        const auto source = folders_.find(DevicePath::parent(from));
        if (source == folders_.end()) {
            return;
        }
        const auto entry = source->second.find(DevicePath::lastComponent(from));
        if (entry == source->second.end()) {
            return;
        }
        Entry moving = entry->second;
        source->second.erase(entry);
        moving.name = DevicePath::lastComponent(to);
        if (const auto target = folders_.find(DevicePath::parent(to)); target != folders_.end()) {
            // Any entry of that name at the target is replaced, and the key takes the new
            // spelling.
            erase(target->second, moving.name);
            target->second.emplace(moving.name.str(), moving);
        }
    }

    // It drops the entry from a cached parent listing, answers with the stored identifier if there
    // is one, and forgets the whole subtree.
    std::optional<std::string> removed(const std::string& path) {
        if (const auto parent = folders_.find(DevicePath::parent(path)); parent != folders_.end()) {
            erase(parent->second, DevicePath::lastComponent(path));
        }
        std::optional<std::string> id;
        if (const auto known = ids_.find(path); known != ids_.end()) {
            id = known->second;
        }
        removeTree(path);
        return id;
    }

    // The entry is written only into a listing already cached, and no identifier is made.
    void added(const Entry& entry, const std::string& folder) {
        if (const auto listing = folders_.find(folder); listing != folders_.end()) {
            erase(listing->second, entry.name);
            listing->second.emplace(entry.name.str(), entry);
        }
    }

    // The saved file is built from the maps in text::Less order and dumped compactly; DeviceIndex
    // must write exactly the same bytes.
    std::string toJSON() const {
        nlohmann::json folders = nlohmann::json::object();
        for (const auto& [folder, listing] : folders_) {
            nlohmann::json entries = nlohmann::json::object();
            for (const auto& [name, entry] : listing) {
                entries[name] = nlohmann::json{{"name", entry.name.str()},
                                               {"isFolder", entry.isFolder},
                                               {"size", entry.size},
                                               {"modified", entry.modified.sinceReferenceDate}};
            }
            folders[folder] = std::move(entries);
        }
        nlohmann::json places_ = nlohmann::json::array();
        for (const DevicePlace& place : places) {
            places_.push_back(place.toJSON());
        }
        return nlohmann::json{{"paths", paths_}, {"ids", ids_}, {"folders", folders}, {"places", places_}}
            .dump();
    }

    const Texts& paths() const { return paths_; }
    const Texts& ids() const { return ids_; }

private:
    // The key is found through the map's own order, so an equivalent spelling erases the stored
    // key.
    template <typename Map>
    static void erase(Map& map, std::string_view key) {
        if (const auto found = map.find(key); found != map.end()) {
            map.erase(found);
        }
    }

    template <typename Map>
    static std::vector<std::string> keysAtOrBelow(const Map& map, const std::string& path) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : map) {
            if (tovi::files::text::isAtOrBelow(key, path)) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    // Precondition: path is a key of ids_, since known is dereferenced unchecked. Both directions
    // are removed together.
    void forget(const std::string& path) {
        const auto known = ids_.find(path);
        erase(paths_, known->second);
        ids_.erase(known);
    }

    void removeTree(const std::string& path) {
        for (const std::string& stored : keysAtOrBelow(ids_, path)) {
            forget(stored);
        }
        for (const std::string& folder : keysAtOrBelow(folders_, path)) {
            erase(folders_, folder);
        }
    }

    CountingIdentifiers& identifiers_;
    Texts paths_;
    Texts ids_;
    std::map<std::string, Listing, tovi::files::text::Less> folders_;
};

} // namespace

// Long random sequences of every operation, over folders and names that hold the awkward cases (two Unicode
// spellings of one name, a folder written with a final "/", a name with a "/", the roots of places), give the
// same answers, the same identifiers and the same saved file, byte for byte, as the index as its rules read.
TEST(DeviceIndexAgainstItsRules, RandomOperationsAnswerAndSaveAlike) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    const std::vector<std::string> folders{
        "/sdcard",  "/sdcard/a", "/sdcard/a/b",     "/sdcard/" + composed, "/sdcard/" + decomposed + "/a",
        "/sdcard/", "/",         "/sdcard/Download"};
    const std::vector<std::string> names{"a",        "b",   composed, decomposed,
                                         "Download", "x/y", "DCIM",   "b\"\x01\\\t\x7f"};
    // Each seed gets two fresh generators, so both indexes make the same identifiers in the same
    // order.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        CountingIdentifiers counted;
        CountingIdentifiers plainCounted;
        DeviceIndex index(counted);
        PlainIndex plain(plainCounted);
        std::mt19937 random(seed);
        const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
        const auto anyPath = [&] {
            return random() % 3 == 0 ? pick(folders) : DevicePath::join(pick(folders), pick(names));
        };
        const auto anyEntry = [&] {
            return random() % 2 ? folder(pick(names))
                                : file(pick(names), random() % 3, random() % 2 ? 0.5 : 1e17);
        };
        std::vector<std::string> asked;
        std::string done; // the last operation, for a failure's message
        for (int step = 0; step < 1500; ++step) {
            switch (random() % 6) {
            case 0:
            case 1: {
                // Zero to four entries, drawn from a few names, so duplicates and equivalent
                // spellings are common.
                std::vector<Entry> entries(random() % 5);
                std::ranges::generate(entries, anyEntry);
                const std::string where = pick(folders);
                done = "record " + where;
                for (const Entry& entry : entries) {
                    done += " " + entry.name.str();
                }
                ASSERT_EQ(index.record(where, entries), plain.record(where, entries)) << done;
                break;
            }
            case 2: {
                const std::string path = anyPath();
                done = "id " + path;
                ASSERT_EQ(index.id(path), plain.id(path)) << done;
                // The identifiers asked for are kept so that every later step can check their
                // paths still agree.
                asked.push_back(index.id(path).str());
                break;
            }
            case 3: {
                const std::string from = anyPath();
                const std::string to = anyPath();
                done = "moved " + from + " " + to;
                // moved returns nothing, so the comparison of saved files after the step is what
                // checks it.
                index.moved(from, to);
                plain.moved(from, to);
                break;
            }
            case 4: {
                const std::string path = anyPath();
                done = "removed " + path;
                const auto id = index.removed(path);
                // DeviceIndex's identifier is turned into a std::string to compare it with the
                // model's.
                ASSERT_EQ(id ? std::optional(id->str()) : std::nullopt, plain.removed(path)) << done;
                break;
            }
            default: {
                const Entry entry = anyEntry();
                const std::string where = pick(folders);
                done = "added " + entry.name.str() + " " + where;
                index.added(entry, where);
                plain.added(entry, where);
                break;
            }
            }
            ASSERT_EQ(index.toJSON(), plain.toJSON()) << "seed " << seed << ", step " << step << ": " << done;
            // The identifier count equals the number of stored path-to-identifier pairs.
            ASSERT_EQ(index.identifierCount(), plain.ids().size());
            for (const std::string& id : asked) {
                ASSERT_EQ(index.path(id), plain.path(id)) << id;
            }
        }
        // What was saved reads back as the same index.
        EXPECT_EQ(DeviceIndex::fromJSON(index.toJSON(), counted), index);
    }
}

// Recording a listing to show it hands out, in the listing's order, the identifier every entry's path has
// then, made where there was none: what asking for each path afterwards answers.
TEST_F(DeviceIndexTest, RecordingToShowHandsOutEveryEntrysIdentifier) {
    index.record("/sdcard/Download", std::vector{file("b"), file("a")});
    index.added(file("c"), "/sdcard/Download");   // cached without an identifier
    index.added(file("cafe\xCC\x81"), "/sdcard"); // likewise
    const struct {
        std::string folder;
        std::vector<Entry> entries;
    } listings[] = {
        {"/sdcard/Download", {file("c"), file("a"), file("new"), file("b")}},
        {"/sdcard", {folder("Download"), file("caf\xC3\xA9"), file("cafe\xCC\x81", 9), folder("x")}},
        {"/sdcard/empty", {}},
    };
    for (const auto& [where, entries] : listings) {
        // shown starts with a stale element, so record has to replace its contents, not append to
        // them.
        std::vector<DeviceIndex::Shown> shown{{"stale", "stale"}};
        // record answers whether anything changed. Each non-empty listing here brings a new entry,
        // and the empty one, of an uncached folder, brings nothing.
        EXPECT_EQ(index.record(where, entries, shown), !entries.empty()) << where;
        ASSERT_EQ(shown.size(), entries.size()) << where;
        const std::size_t count = index.identifierCount();
        const DeviceIndex::Listing& listing = index.folders().at(where);
        for (std::size_t at = 0; at < entries.size(); ++at) {
            const bool repeated =
                std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(at),
                            [&](const Entry& earlier) {
                                return earlier.name == entries[at].name ||
                                       tovi::files::text::equivalent(earlier.name, entries[at].name);
                            });
            if (repeated) {
                // A repeated name, the same or an equivalent spelling, gets an empty identifier
                // and an empty name.
                EXPECT_TRUE(shown[at].id.empty() && shown[at].name.empty()) << entries[at].name;
            } else {
                EXPECT_EQ(shown[at].id, index.id(DevicePath::join(where, entries[at].name)))
                    << entries[at].name;
                EXPECT_TRUE(shown[at].name.sharesWith(listing.at(entries[at].name).name)) << entries[at].name;
            }
        }
        // record made every missing identifier while filling shown, so the id calls above made
        // none.
        EXPECT_EQ(index.identifierCount(), count) << "nothing is left to make";
        // Listed again as it was, the same identifiers and the names the index held already.
        std::vector<Entry> copies;
        for (const Entry& entry : entries) {
            // The copies rebuild each name from a plain string.
            copies.push_back(Entry{entry.name.str(), entry.isFolder, entry.size, entry.modified});
        }
        std::vector<DeviceIndex::Shown> again;
        // Relisting the same entries reports no change, and shown gets the same identifiers and
        // names as the first time.
        EXPECT_FALSE(index.record(where, copies, again)) << where << " as it was";
        for (std::size_t at = 0; at < entries.size(); ++at) {
            EXPECT_EQ(again[at].id, shown[at].id);
            EXPECT_TRUE(again[at].name.sharesWith(shown[at].name)) << entries[at].name;
        }
    }
    // Once listed, the place root still answers with its place identifier.
    EXPECT_EQ(index.id("/sdcard/Download"), "place:download");
}
