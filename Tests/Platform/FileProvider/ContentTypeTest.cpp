/*
 * Checks ContentType, a tree of type identifiers in which conforms walks from a type up to its
 * ancestors, and its lookups by filename extension and by identifier, which return nothing when no
 * type matches. pathExtension is the string helper that takes the extension out of a file name.
 */
#include "Platform/FileProvider/ContentType.hpp"

#include <gtest/gtest.h>

using namespace tovi::fileprovider;

TEST(ContentType, FilenameExtensionsGiveTheirTypesInAnyLetterCase) {
    struct Case {
        const char* extension;
        const char* identifier;
    };
    for (const Case& c :
         {Case{"JPG", "public.jpeg"}, Case{"jpeg", "public.jpeg"}, Case{"Mp4", "public.mpeg-4"},
          Case{"m4a", "public.mpeg-4-audio"}, Case{"pdf", "com.adobe.pdf"}, Case{"txt", "public.plain-text"},
          Case{"apk", "com.android.package-archive"}}) {
        // The second argument is a supertype the result must conform to; data() admits every case
        // listed here.
        auto type = ContentType::withFilenameExtension(c.extension, ContentType::data());
        ASSERT_TRUE(type) << c.extension;
        EXPECT_EQ(type->identifier(), c.identifier) << c.extension;
        EXPECT_TRUE(type->conforms(ContentType::data())) << c.extension;
        EXPECT_TRUE(type->conforms(ContentType::item())) << c.extension;
    }
}

TEST(ContentType, UnknownOrEmptyExtensionsAndWrongSupertypesGiveNothing) {
    EXPECT_FALSE(ContentType::withFilenameExtension("", ContentType::data()));
    EXPECT_FALSE(ContentType::withFilenameExtension("xyz123", ContentType::data()));
    // "jpg" is a known extension, but its type does not conform to audio, so the supertype filter
    // rejects it.
    EXPECT_FALSE(ContentType::withFilenameExtension("jpg", ContentType::audio()));
    EXPECT_FALSE(ContentType::withIdentifier("public.nothing"));
}

TEST(ContentType, ConformanceFollowsTheTreeAndOnlyUpwards) {
    EXPECT_TRUE(ContentType::folder().conforms(ContentType::directory()));
    EXPECT_TRUE(ContentType::folder().conforms(ContentType::item()));
    // A folder is an item but not data: the tree branches below item.
    EXPECT_FALSE(ContentType::folder().conforms(ContentType::data()));
    EXPECT_FALSE(ContentType::item().conforms(ContentType::folder()));
    EXPECT_TRUE(ContentType::aliasFile().conforms(ContentType::data()));
    // An alias file counts as data; a symbolic link does not.
    EXPECT_FALSE(ContentType::symbolicLink().conforms(ContentType::data()));
    auto m4a = ContentType::withIdentifier("public.mpeg-4-audio");
    ASSERT_TRUE(m4a);
    EXPECT_TRUE(m4a->conforms(ContentType::audio()));
    // A type can have more than one parent: m4a conforms to both audio and movie.
    EXPECT_TRUE(m4a->conforms(ContentType::movie()));
    // Lookup by identifier returns a value equal to the named constant.
    EXPECT_EQ(*ContentType::withIdentifier("public.folder"), ContentType::folder());
}

TEST(PathExtension, IsThePartAfterTheLastDotOfAName) {
    struct Case {
        const char* name;
        const char* extension;
    };
    for (const Case& c :
         {Case{"photo.JPG", "JPG"}, Case{"a.tar.gz", "gz"}, Case{"README", ""}, Case{".profile", ""},
          Case{"trailing.", ""}, Case{"..", ""}, Case{".a.b", "b"}, Case{"", ""}}) {
        // A leading dot starts a name rather than an extension, so ".profile" and ".." have none
        // while ".a.b" has "b"; a trailing dot leaves an empty extension.
        EXPECT_EQ(pathExtension(c.name), c.extension) << c.name;
    }
}
