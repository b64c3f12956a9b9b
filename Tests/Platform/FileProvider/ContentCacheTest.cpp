/*
 * Checks ContentCache over a temporary directory. adopt moves a finished download into the cache
 * as the single version of an item; find returns its path only for that exact version; forget
 * deletes it. Making a cache empties the downloads and Staging folders it owns, while leaving
 * other files in its root.
 */
#include "Platform/FileProvider/ContentCache.hpp"

#include "TemporaryDirectory.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tovi::fileprovider;

namespace {

void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

} // namespace

TEST(ContentCache, HoldsOneVersionPerItemAndTakesDownloadsByMoving) {
    tovi::testing::TemporaryDirectory directory;
    ContentCache cache(directory.path());
    const ItemIdentifier item("A");
    put(cache.downloads() / "one", "1");
    // find matches only the exact version string that was adopted.
    const auto first = cache.adopt(item, "1-0.0", cache.downloads() / "one");
    EXPECT_FALSE(std::filesystem::exists(cache.downloads() / "one"));
    EXPECT_EQ(cache.find(item, "1-0.0"), first);
    EXPECT_FALSE(cache.find(item, "2-0.0"));

    put(cache.downloads() / "two", "22");
    const auto second = cache.adopt(item, "2-0.0", cache.downloads() / "two");
    EXPECT_FALSE(cache.find(item, "1-0.0"));
    // Adopting a second version drops the first from the index and deletes its file.
    EXPECT_FALSE(std::filesystem::exists(first)) << "the older version goes";
    cache.forget(item);
    EXPECT_FALSE(std::filesystem::exists(second));
    // Each call to makeStagingFile gives a fresh path.
    EXPECT_NE(cache.makeStagingFile(), cache.makeStagingFile());
}

TEST(ContentCache, EmptiesOnlyItsOwnFoldersAtStart) {
    tovi::testing::TemporaryDirectory directory;
    put(directory / "not ours.txt", "keep");
    {
        ContentCache cache(directory.path());
        put(cache.downloads() / "left over", "x");
        put(cache.makeStagingFile(), "x");
    }
    ContentCache again(directory.path());
    EXPECT_TRUE(std::filesystem::is_empty(again.downloads()));
    // Staging sits directly under the root and holds the files that makeStagingFile hands out.
    EXPECT_TRUE(std::filesystem::is_empty(directory / "Staging"));
    EXPECT_TRUE(std::filesystem::exists(directory / "not ours.txt"));
}
