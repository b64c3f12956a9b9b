/*
 * Checks ContentCache: downloads are moved into the cache under an item and a version text, one
 * version per item, and the cache trims itself to a byte limit by dropping the least recently used
 * contents, sparing those still held and the newest. Files are written with put, straight into the
 * cache's downloads folder.
 */
#include "ToviFiles/Mount/ContentCache.hpp"

#include "TemporaryDirectory.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tovi::fileprovider;

namespace {

void put(const std::filesystem::path& file, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is whole
    // on the next line.
    std::ofstream(file, std::ios::binary) << bytes;
}

} // namespace

TEST(ContentCache, HoldsOneVersionPerItemAndTakesDownloadsByMoving) {
    tovi::testing::TemporaryDirectory directory;
    ContentCache cache(directory.path());
    const ItemIdentifier item("A");
    put(cache.downloads() / "one", "1");
    // Adopting moves the download: the path returned lies in the cache and the download is gone.
    const auto first = cache.adopt(item, "1-0.0", cache.downloads() / "one");
    EXPECT_FALSE(std::filesystem::exists(cache.downloads() / "one"));
    EXPECT_EQ(cache.find(item, "1-0.0"), first);
    // A lookup needs the exact version text; another version finds nothing.
    EXPECT_FALSE(cache.find(item, "2-0.0"));

    put(cache.downloads() / "two", "22");
    const auto second = cache.adopt(item, "2-0.0", cache.downloads() / "two");
    // Adopting version 2 drops version 1 along with its file.
    EXPECT_FALSE(cache.find(item, "1-0.0"));
    EXPECT_FALSE(std::filesystem::exists(first)) << "the older version goes";
    cache.forget(item);
    EXPECT_FALSE(std::filesystem::exists(second));
    // Each call gives a fresh staging path.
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
    // Leftovers in the downloads and Staging folders go when a new cache is made on the same
    // folder; other files in it stay.
    ContentCache again(directory.path());
    EXPECT_TRUE(std::filesystem::is_empty(again.downloads()));
    EXPECT_TRUE(std::filesystem::is_empty(directory / "Staging"));
    EXPECT_TRUE(std::filesystem::exists(directory / "not ours.txt"));
}

// Contents of `bytes` bytes, moved into the cache as the item's version "1".
std::filesystem::path adoptSized(ContentCache& cache, const std::string& item, std::size_t bytes,
                                 std::weak_ptr<const void> holder = {}) {
    const auto download = cache.downloads() / ("download-" + item);
    put(download, std::string(bytes, 'x'));
    return cache.adopt(ItemIdentifier(item), "1", download, std::move(holder));
}

TEST(ContentCache, KeepsToItsLimitByDroppingTheLeastRecentlyUsed) {
    tovi::testing::TemporaryDirectory directory;
    ContentCache cache(directory.path(), 10);
    const auto a = adoptSized(cache, "A", 4);
    const auto b = adoptSized(cache, "B", 4);
    // Finding A marks it used, so B becomes the least recently used.
    EXPECT_TRUE(cache.find(ItemIdentifier("A"), "1")) << "A is now used more recently than B";
    // A and B make 8 bytes; C's 4 would make 12, over the limit of 10, so B goes and 8 remain.
    const auto c = adoptSized(cache, "C", 4);
    EXPECT_FALSE(cache.find(ItemIdentifier("B"), "1"));
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(c));
    EXPECT_EQ(cache.size(), 8U);

    // A new version counts with its own size, and the old one's bytes are no longer counted.
    put(cache.downloads() / "again", "0123456");
    // C's old 4 bytes leave the count and its new 7 come in: A's 4 plus 7 is 11, over 10, so A
    // goes, leaving 7.
    cache.adopt(ItemIdentifier("C"), "2", cache.downloads() / "again");
    EXPECT_EQ(cache.size(), 7U) << "A went for C's seven bytes";
    EXPECT_FALSE(std::filesystem::exists(a));
    cache.forget(ItemIdentifier("C"));
    EXPECT_EQ(cache.size(), 0U);
}

TEST(ContentCache, ContentsThatAreHeldOrNewestStayBeyondTheLimit) {
    tovi::testing::TemporaryDirectory directory;
    ContentCache cache(directory.path(), 10);
    auto download = std::make_shared<int>(0); // stands for the download's open descriptor
    const auto a = adoptSized(cache, "A", 6, download);
    const auto b = adoptSized(cache, "B", 6);
    auto open = std::make_shared<int>(0); // an open file of B's
    cache.hold(ItemIdentifier("B"), open);
    // A is held through the download's pointer, B through hold, and C is the newest, so none go
    // and the cache keeps 6 + 6 + 30 = 42 bytes, over its 10.
    const auto c = adoptSized(cache, "C", 30);
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_TRUE(std::filesystem::exists(c)) << "the newest stays: it is about to be read";
    EXPECT_EQ(cache.size(), 42U);

    // Once let go, they go with the next download.
    download.reset();
    open.reset();
    // With the holders gone and D now the newest, A, B and C all go, leaving D's 2 bytes.
    const auto d = adoptSized(cache, "D", 2);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_FALSE(std::filesystem::exists(c));
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_FALSE(cache.find(ItemIdentifier("A"), "1")) << "read again, it is fetched again";
}
