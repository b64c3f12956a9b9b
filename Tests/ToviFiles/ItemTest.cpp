/*
 * Checks how Item turns the root, a place and index entries into provider items: their
 * identifiers, parents, names, types, sizes, dates and version texts. Single files and folders
 * come from DeviceIndex::Entry values, and whole folders from Item::inFolder, which takes one
 * Shown per entry.
 */
#include "ToviFiles/Item.hpp"

#include <gtest/gtest.h>

using namespace tovi::files;
using tovi::fileprovider::ContentType;
using tovi::fileprovider::ItemIdentifier;

TEST(Item, TheThreeKinds) {
    const auto root = Item::root("Phone");
    EXPECT_EQ(root->itemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(root->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(root->filename(), "Phone");
    EXPECT_EQ(root->contentType(), ContentType::folder());
    // Capabilities are compared as raw values, so any change to the flags an item offers shows
    // here.
    EXPECT_EQ(root->capabilities().rawValue, 1u);
    // The root's version reads as size 0 at time 0.0, the same text a place gets as its metadata
    // version.
    EXPECT_EQ(root->itemVersion().contentVersion, "0-0.0");

    const auto place = Item::place(DevicePlace::dcim());
    EXPECT_EQ(place->itemIdentifier(), ItemIdentifier("place:dcim"));
    EXPECT_EQ(place->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(place->filename(), "DCIM");
    EXPECT_EQ(place->capabilities().rawValue, 3u);
    EXPECT_EQ(place->documentSize(), std::nullopt);
    EXPECT_EQ(place->contentModificationDate(), std::nullopt);
    EXPECT_EQ(place->itemVersion().metadataVersion, "0-0.0");

    // The extension picks the type without regard to case: "photo.JPG" is taken as JPEG.
    const Item file("F", "place:dcim", DeviceIndex::Entry{"photo.JPG", false, 512, Date::fromUnix(60.5)});
    EXPECT_EQ(file.contentType()->identifier(), "public.jpeg");
    EXPECT_TRUE(file.contentType()->conforms(ContentType::data()));
    EXPECT_EQ(file.documentSize(), 512);
    // The modification date keeps its fraction: 60.5 seconds after the epoch counts as 60.5.
    EXPECT_EQ(file.contentModificationDate()->time_since_epoch().count(), 60.5);
    EXPECT_EQ(file.capabilities().rawValue, 0x2Fu);
    // A file's version is its size, a dash and its seconds, so 512 bytes at 60.5 gives "512-60.5",
    // and the content and metadata versions agree.
    EXPECT_EQ(file.itemVersion().contentVersion, "512-60.5");
    EXPECT_EQ(file.itemVersion().metadataVersion, "512-60.5");

    // The folder flag outweighs the name and the size: "a.txt" with 4096 bytes is a folder with no
    // size, and its version counts size 0, giving "0-60.5".
    const Item folder("D", "place:dcim", DeviceIndex::Entry{"a.txt", true, 4096, Date::fromUnix(60.5)});
    EXPECT_EQ(folder.contentType(), ContentType::folder());
    EXPECT_EQ(folder.documentSize(), std::nullopt);
    EXPECT_EQ(folder.itemVersion().contentVersion, "0-60.5");

    // An extension with no known type falls back to plain data.
    const Item unknown("U", "place:dcim", DeviceIndex::Entry{"blob.zzz", false, 1, Date::unixEpoch()});
    EXPECT_EQ(unknown.contentType(), ContentType::data());
}

// Whole seconds keep one decimal, as 60 gives "60.0", and fractions print as written, as 0.1 gives
// "0.1" and -1.5 gives "-1.5".
TEST(Item, VersionTexts) {
    const std::pair<double, std::string> cases[] = {
        {0, "0.0"},   {60, "60.0"}, {2.25, "2.25"}, {-1.5, "-1.5"}, {1700000000.123, "1700000000.123"},
        {0.1, "0.1"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Item::version(7, seconds).contentVersion, "7-" + text);
    }
}

// The items of one folder are made together; each gets the type of its own name, whatever the name before it.
TEST(Item, ItemsOfAFolderEachGetTheirOwnType) {
    using Entry = DeviceIndex::Entry;
    const std::vector<Entry> entries{
        Entry{"a.jpg", false, 1, Date::unixEpoch()}, Entry{"b.jpg", false, 1, Date::unixEpoch()},
        Entry{"c.JPG", false, 1, Date::unixEpoch()}, Entry{"d.jpg", true, 0, Date::unixEpoch()},
        Entry{"e.txt", false, 1, Date::unixEpoch()}, Entry{"f", false, 1, Date::unixEpoch()},
        Entry{"g.jpg", false, 1, Date::unixEpoch()},
    };
    std::vector<DeviceIndex::Shown> shown;
    // The third entry gets an empty identifier and an empty name, and inFolder leaves it out: C
    // never appears in what is seen.
    for (const auto& [entry, id] : std::vector<std::pair<Entry, std::string>>{{entries[0], "A"},
                                                                              {entries[1], "B"},
                                                                              {entries[2], ""},
                                                                              {entries[3], "D"},
                                                                              {entries[4], "E"},
                                                                              {entries[5], "F"},
                                                                              {entries[6], "G"}}) {
        shown.push_back(DeviceIndex::Shown{id, id.empty() ? Item::Text() : entry.name});
    }
    const auto items = Item::inFolder("P", entries, shown);
    std::vector<std::string> seen;
    for (const auto& item : items) {
        seen.push_back(item->itemIdentifier().rawValue.str() + " " + item->contentType()->identifier());
        EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier("P"));
    }
    // "d.jpg" is a folder by its flag, "f" has no extension and is data, and "g.jpg" after it is
    // JPEG again.
    EXPECT_EQ(seen, (std::vector<std::string>{"A public.jpeg", "B public.jpeg", "D public.folder",
                                              "E public.plain-text", "F public.data", "G public.jpeg"}));
    // With C left out, the second item is still B, and its name is the one its Shown carries.
    EXPECT_EQ(items[1]->filename(), "b.jpg");
}
