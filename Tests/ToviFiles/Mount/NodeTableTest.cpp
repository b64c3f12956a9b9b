/*
 * Unit tests that drive a NodeTable with snapshots from a small local helper. They check three
 * things: inode numbering, reference counts through remember and forget, and paths built from
 * parent links. They also check how update re-links an item whose parent moved or went without
 * touching its count.
 */
#include "ToviFiles/Mount/NodeTable.hpp"

#include "ToviFiles/Mount/ItemSnapshot.hpp"

#include <gtest/gtest.h>

using namespace tovi::fileprovider;

namespace {

// Only identifier, parent and name are set; every other snapshot field keeps its default, so these
// tests lean on nothing else in ItemSnapshot.
ItemPointer item(const std::string& identifier, const ItemIdentifier& parent, const std::string& name) {
    auto snapshot = std::make_shared<ItemSnapshot>();
    snapshot->identifier = ItemIdentifier(identifier);
    snapshot->parent = parent;
    snapshot->name = name;
    return snapshot;
}

} // namespace

TEST(NodeTable, GivesEachItemOneInodeUntilTheKernelForgetsEveryReference) {
    NodeTable table;
    EXPECT_EQ(table.inodeOf(ItemIdentifier::rootContainer()), NodeTable::rootInode);
    const Inode place = table.remember(item("place:download", ItemIdentifier::rootContainer(), "Download"));
    const Inode file = table.remember(item("A", ItemIdentifier("place:download"), "a.txt"));
    EXPECT_NE(place, NodeTable::rootInode);
    EXPECT_NE(file, place);
    // Remembering a known identifier returns its existing inode and counts as a second reference,
    // which is why two forgets of one are needed below before the item goes.
    EXPECT_EQ(table.remember(item("A", ItemIdentifier("place:download"), "a.txt")), file);
    EXPECT_EQ(table.path(file), "/Download/a.txt");

    table.forget(file, 1);
    EXPECT_EQ(table.inodeOf(ItemIdentifier("A")), file) << "one reference is left";
    table.forget(file, 1);
    EXPECT_FALSE(table.inodeOf(ItemIdentifier("A")));
    EXPECT_EQ(table.find(file), nullptr);

    // A number is never given twice within a mount, and the root never goes.
    EXPECT_GT(table.remember(item("A", ItemIdentifier("place:download"), "a.txt")), file);
    // A count far above anything the root was given must still leave it in the table.
    table.forget(NodeTable::rootInode, 100);
    EXPECT_NE(table.find(NodeTable::rootInode), nullptr);
}

TEST(NodeTable, UpdatesFollowMovesWithoutCountingReferences) {
    NodeTable table;
    const Inode folder = table.remember(item("F", ItemIdentifier::rootContainer(), "F"));
    const Inode other = table.remember(item("G", ItemIdentifier::rootContainer(), "G"));
    const Inode file = table.remember(item("A", ItemIdentifier("F"), "a"));
    // update moves the item under G with its new name and returns the same inode, yet the count
    // stays at the 1 from remember.
    EXPECT_EQ(table.update(item("A", ItemIdentifier("G"), "b")), file);
    EXPECT_EQ(table.path(file), "/G/b");
    EXPECT_EQ(table.find(file)->parent, other);
    EXPECT_EQ(table.find(file)->lookups, 1u);
    // An unknown identifier yields an empty result instead of a new entry; the size of 4 (root
    // plus three items) confirms nothing was added.
    EXPECT_FALSE(table.update(item("unknown", ItemIdentifier("F"), "x")));
    EXPECT_EQ(table.size(), 4u);
    (void)folder;
}

// Items of one listing share their parent's identifier: the parent's inode is found however the kernel's
// references to it come and go between them.
TEST(NodeTable, ChildrenOfOneParentFollowItsInode) {
    NodeTable table;
    const ItemIdentifier parent("F");
    const Inode first = table.remember(item("A", parent, "a"));
    // A child remembered before its parent holds 0 as its parent inode.
    EXPECT_EQ(table.find(first)->parent, 0u) << "the parent is not known yet";
    const Inode folder = table.remember(item("F", ItemIdentifier::rootContainer(), "F"));
    const Inode second = table.remember(item("B", parent, "b"));
    EXPECT_EQ(table.find(second)->parent, folder);
    table.forget(folder, 1);
    // Once the folder's only reference is forgotten, re-resolving B's parent finds nothing and it
    // drops back to 0.
    table.update(item("B", parent, "b"));
    EXPECT_EQ(table.find(second)->parent, 0u) << "the parent went";
    const Inode again = table.remember(item("F", ItemIdentifier::rootContainer(), "F"));
    // After the folder is remembered again, updating A links it to the folder's new inode.
    table.update(item("A", parent, "a"));
    EXPECT_EQ(table.find(first)->parent, again);
}
