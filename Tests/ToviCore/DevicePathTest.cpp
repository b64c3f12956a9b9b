/*
 * Checks the path helpers and the phone file entry against fixed expectations: joining a folder
 * and a name, taking parents and last components, deciding which names may be created, and how a
 * DeviceFile reports its flags and compares across Unicode forms.
 */
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include "ToviCore/Files/Domain/DeviceFile.hpp"

#include <gtest/gtest.h>

using namespace tovi::files;

TEST(DevicePath, JoinAndParent) {
    EXPECT_EQ(DevicePath::join("/", "x"), "/x");
    EXPECT_EQ(DevicePath::join("/sdcard", "x"), "/sdcard/x");
    // The three joins cover the root, a plain folder and a folder with a trailing slash, and each
    // gives exactly one slash between folder and name.
    EXPECT_EQ(DevicePath::join("/sdcard/", "x"), "/sdcard/x");

    // A bare name and the root both have "/" as parent, while "/a/b/" has "/a/b" as parent even
    // though its last component below is "b".
    const std::pair<std::string, std::string> parents[] = {
        {"/sdcard/Music", "/sdcard"}, {"/sdcard", "/"}, {"name", "/"}, {"/", "/"}, {"/a/b/", "/a/b"},
    };
    for (const auto& [path, parent] : parents) {
        EXPECT_EQ(DevicePath::parent(path), parent) << path;
    }
    EXPECT_EQ(DevicePath::lastComponent("/a/b/"), "b");
    EXPECT_EQ(DevicePath::lastComponent("/"), "/");
}

TEST(DevicePath, ValidNames) {
    const std::pair<std::string, bool> names[] = {
        {"", false},
        {"   ", false},
        {" . ", false},
        {"..", false},
        {"\t..\xE2\x80\x83", false}, // tab and em space trimmed
        {"a/b", false},
        {std::string("a\0b", 3), false},
        {" a ", true},
        {"a.b", true},
        {"...", true},
        {"\n", true}, // line breaks are not trimmed
    };
    for (const auto& [name, valid] : names) {
        // The quotes make whitespace-only names visible in a failure message.
        EXPECT_EQ(DevicePath::isValidName(name), valid) << '"' << name << '"';
    }
}

TEST(DeviceFile, FlagsAndUnicodeEquality) {
    const DeviceFile link{"x", "/sdcard/x", DeviceFile::Kind::link, 0, std::nullopt};
    // A link counts as a folder.
    EXPECT_TRUE(link.isFolder());
    EXPECT_FALSE((DeviceFile{"x", "/x", DeviceFile::Kind::file, 0, std::nullopt}.isFolder()));
    // A leading dot is enough to make an entry hidden.
    EXPECT_TRUE((DeviceFile{".nomedia", "/x/.nomedia", DeviceFile::Kind::file, 0, std::nullopt}.isHidden()));

    const DeviceFile composed{"caf\xC3\xA9", "/sdcard/caf\xC3\xA9", DeviceFile::Kind::file, 3, Date{1}};
    const DeviceFile decomposed{"cafe\xCC\x81", "/sdcard/cafe\xCC\x81", DeviceFile::Kind::file, 3, Date{1}};
    // Equality and the hash both ignore the Unicode form of name and path, so hashed containers
    // agree with ==.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<DeviceFile>{}(composed), std::hash<DeviceFile>{}(decomposed));

    // The modified date takes part in equality, and an unset date still equals itself.
    DeviceFile undated = composed;
    undated.modified.reset();
    EXPECT_NE(composed, undated);
    EXPECT_EQ(undated, undated);
}
