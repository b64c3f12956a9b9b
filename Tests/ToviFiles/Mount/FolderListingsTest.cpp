/*
 * Tests FolderListings, which keeps one listing per folder identifier and answers lookups by name
 * and by item identifier. Each test stores whole listings with store, looks names up with find,
 * follows single items with put and remove, and checks freshness with isFresh while a ManualClock
 * moves on. As the tests show, a stored listing is fresh for the first duration given to the
 * constructor, and each answered call keeps it and the folders it lies in fresh for the second.
 * Items taken out leave null slots in a listing rather than closing it up.
 */
#include "ToviFiles/Mount/FolderListings.hpp"

#include "ToviFiles/Mount/ItemSnapshot.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovi::fileprovider;

namespace {

const ItemIdentifier folder("F");

// Only identifier, parent and name are set; every other field of the snapshot keeps its default.
ItemPointer item(const std::string& identifier, const std::string& name,
                 const ItemIdentifier& parent = folder) {
    auto snapshot = std::make_shared<ItemSnapshot>();
    snapshot->identifier = ItemIdentifier(identifier);
    snapshot->parent = parent;
    snapshot->name = name;
    return snapshot;
}

// The names a listing shows, in its order: the items taken out leave no name.
std::vector<std::string> names(const std::shared_ptr<const FolderListings::Items>& items) {
    std::vector<std::string> result;
    // A null listing reads as empty, so asking for an unknown folder gives no names rather than a
    // crash.
    for (const auto& entry : items ? *items : FolderListings::Items{}) {
        if (entry) {
            result.push_back(entry->filename().str());
        }
    }
    return result;
}

// Every test gets its own clock and listings: 1s of lifetime after a store, 3s more after each
// answer.
struct Listings : ::testing::Test {
    tovi::dispatch::ManualClock clock;
    FolderListings listings{clock, 1s, 3s};
};

} // namespace

TEST_F(Listings, KeepTheFirstOfEachNameAndLeaveOutNamesNoFileSystemShows) {
    // Worked through: "b" (id 1) is kept; the empty name, ".", "..", the slash, the embedded NUL,
    // the name with the stray byte and the 256-character name are dropped; id 9 loses to id 1 as
    // the second "b"; ".hidden" and "a" stay. The order is the order given, not sorted.
    listings.store(folder, {item("1", "b"), item("2", ""), item("3", "."), item("4", ".."), item("5", "x/y"),
                            item("6", std::string("nul\0l", 5)), item("7", "bad\xff"),
                            item("8", std::string(256, 'n')), item("9", "b"), item("10", ".hidden"),
                            item("11", "a")});
    EXPECT_EQ(names(listings.items(folder)), (std::vector<std::string>{"b", ".hidden", "a"}));
    EXPECT_EQ(listings.find(folder, "b")->itemIdentifier(), ItemIdentifier("1"));
    EXPECT_EQ(listings.find(folder, "x/y"), nullptr);
}

TEST_F(Listings, FindExactSpellingFirstThenCanonicalEquivalence) {
    // The two spellings of one name, which differ only in how the accent is written.
    const std::string decomposed = "e\xCC\x81";
    const std::string precomposed = "\xC3\xA9";
    listings.store(folder, {item("D", decomposed)});
    EXPECT_EQ(listings.find(folder, precomposed)->itemIdentifier(), ItemIdentifier("D"));
    // With both spellings stored, each lookup finds the item spelt exactly that way before any
    // equivalent one.
    listings.store(folder, {item("D", decomposed), item("P", precomposed)});
    EXPECT_EQ(listings.find(folder, precomposed)->itemIdentifier(), ItemIdentifier("P"));
    EXPECT_EQ(listings.find(folder, decomposed)->itemIdentifier(), ItemIdentifier("D"));
    EXPECT_EQ(listings.find(folder, "E"), nullptr) << "letter case is not equivalence";
    EXPECT_EQ(listings.find(ItemIdentifier("unlisted"), "e"), nullptr);
}

TEST_F(Listings, AreFreshForTheirLifetimeAndWhileTheyKeepAnswering) {
    // Nothing is stored yet, so nothing is fresh.
    EXPECT_FALSE(listings.isFresh(folder));
    listings.store(folder, {item("1", "a")});
    EXPECT_TRUE(listings.isFresh(folder));
    clock.advance(999ms);
    EXPECT_TRUE(listings.isFresh(folder));
    clock.advance(1ms);
    // The lifetime ends at exactly 1000ms: at 999ms the listing is still fresh.
    EXPECT_FALSE(listings.isFresh(folder));

    // Each answer keeps it fresh a while longer, for as long as answers keep coming.
    listings.store(folder, {item("1", "a")});
    clock.advance(900ms);
    listings.answered(folder);
    // Each 2900ms step ends inside the 3s that the last answer granted, though the 1s lifetime is
    // long over.
    for (int answer = 0; answer < 10; ++answer) {
        clock.advance(2900ms);
        ASSERT_TRUE(listings.isFresh(folder)) << answer;
        listings.answered(folder);
    }
    clock.advance(3s);
    EXPECT_FALSE(listings.isFresh(folder));
    listings.answered(ItemIdentifier("unlisted"));
    // An answer for a folder without a listing creates nothing.
    EXPECT_FALSE(listings.isFresh(ItemIdentifier("unlisted")));
    // An answer keeps the folders it lies in fresh as well.
    const ItemIdentifier parent("P");
    listings.store(parent, {item("F", "f", parent)});
    listings.store(folder, {item("1", "a")});
    clock.advance(2s);
    listings.answered(folder);
    clock.advance(2s);
    EXPECT_TRUE(listings.isFresh(parent));
    EXPECT_TRUE(listings.isFresh(folder));
    clock.advance(1s);
    // Worked through: "P" was stored at t and folder answered at t+2s; at t+4s both are fresh, and
    // at t+5s the 3s from that answer are up, so "P" is not.
    EXPECT_FALSE(listings.isFresh(parent));

    // A listing taken again is fresh for its lifetime, until it answers.
    listings.store(folder, {item("2", "b")});
    clock.advance(1s);
    // The new store starts over at the 1s lifetime; the earlier answer does not carry over.
    EXPECT_FALSE(listings.isFresh(folder));
}

TEST_F(Listings, PutAndRemoveFollowNewRenamedMovedAndReplacedItems) {
    const ItemIdentifier other("G");
    listings.store(folder, {item("1", "a"), item("2", "b")});
    listings.store(other, {});

    // Worked through: "3" is appended; "1" renamed to "a2" leaves its old slot empty and is
    // appended, giving b, c, a2.
    listings.put(item("3", "c"));
    listings.put(item("1", "a2"));
    EXPECT_EQ(names(listings.items(folder)), (std::vector<std::string>{"b", "c", "a2"}));
    EXPECT_EQ(listings.find(folder, "a"), nullptr);

    // A move takes the item out of the old folder's listing and appends it to the new one's.
    listings.put(item("2", "b", other));
    EXPECT_EQ(names(listings.items(folder)), (std::vector<std::string>{"c", "a2"}));
    EXPECT_EQ(names(listings.items(other)), (std::vector<std::string>{"b"}));

    // A new item under a name that another one had replaces it.
    listings.put(item("4", "c"));
    EXPECT_EQ(listings.find(folder, "c")->itemIdentifier(), ItemIdentifier("4"));
    // Item 4 goes at the end; the slot that item 3 had is emptied.
    EXPECT_EQ(names(listings.items(folder)), (std::vector<std::string>{"a2", "c"}));

    // remove answers the folder and the name the item was listed under, and nothing once the item
    // has gone.
    auto removed = listings.remove(ItemIdentifier("2"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->first, other);
    EXPECT_EQ(removed->second, "b");
    EXPECT_FALSE(listings.remove(ItemIdentifier("2")));

    // An item whose folder has no listing stays out, and leaves the listing it was in.
    listings.put(item("4", "c", ItemIdentifier("unlisted")));
    EXPECT_EQ(names(listings.items(folder)), (std::vector<std::string>{"a2"}));
}

// A folder listed again holds the new items, whether it came back as it was or changed.
TEST_F(Listings, AListingTakenAgainHoldsTheNewItems) {
    // Size is set so the test can tell which store a snapshot came from.
    const auto sized = [](const std::string& identifier, const std::string& name, std::int64_t size) {
        auto snapshot = std::make_shared<ItemSnapshot>();
        snapshot->identifier = ItemIdentifier(identifier);
        snapshot->parent = folder;
        snapshot->name = name;
        snapshot->size = size;
        return ItemPointer(snapshot);
    };
    listings.store(folder, {sized("1", "a", 1), sized("2", "b", 1)});
    const auto before = listings.items(folder);
    listings.store(folder, {sized("1", "a", 2), sized("2", "b", 2)});
    EXPECT_EQ(listings.find(folder, "a")->documentSize(), 2);
    // fresh finds an item's newest snapshot by identifier alone.
    EXPECT_EQ(listings.fresh(ItemIdentifier("2"))->documentSize(), 2);
    EXPECT_EQ(before->at(0)->documentSize(), 1) << "an open folder reads what it opened";

    // This store drops id 2 and gives the name "b" to id 3, so nothing of id 2 can be found or
    // removed.
    listings.store(folder, {sized("1", "a", 3), sized("3", "b", 3)});
    EXPECT_EQ(listings.fresh(ItemIdentifier("2")), nullptr);
    EXPECT_EQ(listings.find(folder, "b")->itemIdentifier(), ItemIdentifier("3"));
    EXPECT_FALSE(listings.remove(ItemIdentifier("2")));
    ASSERT_TRUE(listings.remove(ItemIdentifier("1")));
    EXPECT_EQ(names(listings.items(folder)), std::vector<std::string>{"b"});
}
