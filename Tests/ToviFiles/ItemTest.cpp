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
    EXPECT_EQ(root->capabilities().rawValue, 1u);
    EXPECT_EQ(root->itemVersion().contentVersion, "0-0.0");

    const auto place = Item::place(DevicePlace::dcim());
    EXPECT_EQ(place->itemIdentifier(), ItemIdentifier("place:dcim"));
    EXPECT_EQ(place->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(place->filename(), "DCIM");
    EXPECT_EQ(place->capabilities().rawValue, 3u);
    EXPECT_EQ(place->documentSize(), std::nullopt);
    EXPECT_EQ(place->contentModificationDate(), std::nullopt);
    EXPECT_EQ(place->itemVersion().metadataVersion, "0-0.0");

    const Item file("F", "place:dcim", DeviceIndex::Entry{"photo.JPG", false, 512, Date::fromUnix(60.5)});
    EXPECT_EQ(file.contentType()->identifier(), "public.jpeg");
    EXPECT_TRUE(file.contentType()->conforms(ContentType::data()));
    EXPECT_EQ(file.documentSize(), 512);
    EXPECT_EQ(file.contentModificationDate()->time_since_epoch().count(), 60.5);
    EXPECT_EQ(file.capabilities().rawValue, 0x2Fu);
    EXPECT_EQ(file.itemVersion().contentVersion, "512-60.5");
    EXPECT_EQ(file.itemVersion().metadataVersion, "512-60.5");

    const Item folder("D", "place:dcim", DeviceIndex::Entry{"a.txt", true, 4096, Date::fromUnix(60.5)});
    EXPECT_EQ(folder.contentType(), ContentType::folder());
    EXPECT_EQ(folder.documentSize(), std::nullopt);
    EXPECT_EQ(folder.itemVersion().contentVersion, "0-60.5");

    const Item unknown("U", "place:dcim", DeviceIndex::Entry{"blob.zzz", false, 1, Date::unixEpoch()});
    EXPECT_EQ(unknown.contentType(), ContentType::data());
}

TEST(Item, VersionTexts) {
    const std::pair<double, std::string> cases[] = {
        {0, "0.0"},   {60, "60.0"}, {2.25, "2.25"}, {-1.5, "-1.5"}, {1700000000.123, "1700000000.123"},
        {0.1, "0.1"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Item::version(7, seconds).contentVersion, "7-" + text);
    }
}
