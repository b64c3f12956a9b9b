/*
 * Checks the catalogue of phone places: its fixed entries, discovery from the folder names in
 * shared storage and the volume names under /storage, which paths are reachable or protected,
 * finding the place that holds a path, and the JSON form. Discovery takes two optional name lists;
 * std::nullopt stands for a listing that could not be read. The discovered list keeps a fixed
 * order: default folders, then optional folders found on the phone, then internal storage, then SD
 * cards.
 */
#include "ToviCore/Files/Domain/DevicePlace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tovi::files;
using Names = std::optional<std::vector<std::string>>;

namespace {

// Keeps the order of the places so ElementsAre can check it.
std::vector<std::string> ids(const std::vector<DevicePlace>& places) {
    std::vector<std::string> result;
    for (const DevicePlace& place : places) {
        result.push_back(place.id);
    }
    return result;
}

} // namespace

TEST(DevicePlace, CatalogueEntries) {
    EXPECT_EQ(DevicePlace::download(),
              (DevicePlace{"download", "Download", "/sdcard/Download", DevicePlace::Icon::download,
                           DevicePlace::Group::folders}));
    EXPECT_EQ(DevicePlace::internalStorage(),
              (DevicePlace{"internal", "Internal storage", "/sdcard", DevicePlace::Icon::storage,
                           DevicePlace::Group::storage}));
    // The test pins the position of Recordings in optionalFolders, so reordering that list breaks
    // it.
    EXPECT_EQ(DevicePlace::optionalFolders().at(3).path, "/sdcard/Recordings");
    EXPECT_EQ(DevicePlace::optionalFolders().at(3).icon, DevicePlace::Icon::microphone);
    // With the second argument true the volume name is added to the title; discovery with a single
    // card below gives the plain "SD card".
    EXPECT_EQ(DevicePlace::sdCard("1A2B-3C4D", true).title, "SD card 1A2B-3C4D");
}

TEST(DevicePlace, Discovery) {
    // With neither listing readable, only the three defaults and internal storage remain.
    EXPECT_THAT(ids(DevicePlace::discover(std::nullopt, std::nullopt)),
                testing::ElementsAre("download", "documents", "dcim", "internal"));
    // Pictures comes before Music although listed after it, so the order follows the catalogue and
    // not the listing; the two spellings of music give a single entry.
    EXPECT_THAT(ids(DevicePlace::discover(Names{{"Music", "music", "Pictures"}}, std::nullopt)),
                testing::ElementsAre("download", "documents", "dcim", "pictures", "music", "internal"));

    // "emulated" and "self" are skipped, so only the volume name becomes a card, placed last.
    const auto one = DevicePlace::discover(std::nullopt, Names{{"emulated", "self", "1A2B-3C4D"}});
    ASSERT_EQ(one.size(), 5u);
    EXPECT_EQ(one.back(), (DevicePlace{"sd:1A2B-3C4D", "SD card", "/storage/1A2B-3C4D",
                                       DevicePlace::Icon::sdCard, DevicePlace::Group::storage}));

    // Of the five volume names only 0123-4567 and one ABCD-0001 become cards: the two spellings of
    // ABCD-0001 give one card, and the nine-character name and the one with G add nothing. With
    // two cards each title carries its volume name, and the cards are ordered by name.
    const auto two =
        DevicePlace::discover(Names{std::vector<std::string>{}},
                              Names{{"ABCD-0001", "abcd-0001", "ABCD-00012", "0123-4567", "0123-456G"}});
    ASSERT_EQ(two.size(), 6u);
    EXPECT_EQ(two[4].title, "SD card 0123-4567");
    EXPECT_EQ(two[5].title, "SD card ABCD-0001");
}

TEST(DevicePlace, ReachabilityAndProtection) {
    struct Case {
        std::string path;
        bool reachable;
        bool protectedPath;
    };
    // Android/data and Android/obb under /sdcard, in any letter case and anything below them, are
    // unreachable, while Android itself and siblings such as media or database stay reachable, so
    // the match is by whole component. Protected paths are the storage roots and standard folders
    // themselves, again in any case, but not their contents and not "/".
    const Case cases[] = {
        {"/sdcard/Android/data", false, false},
        {"/sdcard/Android/obb/x", false, false},
        {"/sdcard/android/DATA/x", false, false}, // the shared storage ignores letter case
        {"/sdcard/ANDROID/Obb", false, false},
        {"/sdcard/Android", true, true},
        {"/sdcard/ANDROID", true, true},
        {"/sdcard/Android/media", true, false},
        {"/sdcard/Android/database", true, false},
        {"/sdcard", true, true},
        {"/storage", true, true},
        {"/sdcard/Download", true, true},
        {"/sdcard/download", true, true},
        {"/sdcard/NOTIFICATIONS", true, true},
        {"/storage/1A2B-3C4D", true, true},
        {"/storage/emulated", true, true},
        {"/sdcard/Download/a.txt", true, false},
        {"/sdcard/Photos", true, false},
        {"/", true, false},
        {"/storage/emulated/0/Android/data", true, false}, // only /sdcard's view is checked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DevicePlace::isReachable(c.path), c.reachable) << c.path;
        EXPECT_EQ(DevicePlace::isProtected(c.path), c.protectedPath) << c.path;
    }
}

TEST(DevicePlace, ContainingPrefersTheLongestPathAndSkipsUnreachablePaths) {
    const auto places = DevicePlace::discover(Names{{"Music"}}, Names{{"1A2B-3C4D"}});
    const auto placeOf = [&](const std::string& path) {
        // containing returns a pointer into places, or null when no place holds the path.
        const DevicePlace* place = containing(places, path);
        return place ? place->id : std::string("-");
    };
    EXPECT_EQ(placeOf("/sdcard/Download/a.txt"), "download");
    EXPECT_EQ(placeOf("/sdcard/Music/x"), "music");
    EXPECT_EQ(placeOf("/sdcard/Other/x"), "internal");
    EXPECT_EQ(placeOf("/sdcard"), "internal");
    // An unreachable path yields no place even though internal storage would otherwise hold it.
    EXPECT_EQ(placeOf("/sdcard/Android/data/x"), "-");
    // No discovered place covers the emulated view under /storage, so that path has none.
    EXPECT_EQ(placeOf("/storage/emulated/0/x"), "-");
    EXPECT_EQ(placeOf("/storage/1A2B-3C4D/DCIM"), "sd:1A2B-3C4D");
    // "/sdcard/Downloads" shares only a string prefix with Download, not a whole component, so it
    // falls to internal storage.
    EXPECT_EQ(placeOf("/sdcard/Downloads"), "internal");

    ASSERT_NE(withId(places, "music"), nullptr);
    EXPECT_EQ(withId(places, "music")->path, "/sdcard/Music");
    // withId answers null for an id missing from the list.
    EXPECT_EQ(withId(places, "movies"), nullptr);
}

TEST(DevicePlace, JSONRoundTripAndRefusals) {
    const DevicePlace card = DevicePlace::sdCard("1A2B-3C4D", false);
    const nlohmann::json json = card.toJSON();
    // Enum members are written as their names.
    EXPECT_EQ(json["icon"], "sdCard");
    EXPECT_EQ(json["group"], "storage");
    EXPECT_EQ(DevicePlace::fromJSON(json), card);

    // Unknown members are ignored when reading.
    nlohmann::json extra = json;
    extra["colour"] = "red";
    EXPECT_EQ(DevicePlace::fromJSON(extra), card);

    // Enum names must match exactly in case, a member of the wrong type or null is refused, and
    // every refusal is thrown as std::invalid_argument.
    for (const auto& [member, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"icon", "SDCard"}, {"group", "folder"}, {"title", 5}, {"id", nullptr}}) {
        nlohmann::json broken = json;
        broken[member] = value;
        EXPECT_THROW(DevicePlace::fromJSON(broken), std::invalid_argument) << member;
    }
    nlohmann::json missing = json;
    missing.erase("path");
    // A missing member is refused the same way.
    EXPECT_THROW(DevicePlace::fromJSON(missing), std::invalid_argument);
}
