#pragma once

#include "Platform/FileProvider/Item.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovi::fileprovider {

using Inode = std::uint64_t;

// The kernel's inode numbers for the extension's items. An item gets its number the first time the kernel
// is told about it and keeps it while the kernel holds a reference (its lookup count); when the kernel has
// forgotten every reference the entry goes. Numbers are never reused within one mount. The root of the
// domain is inode 1 and never goes.
class NodeTable final {
public:
    static constexpr Inode rootInode = 1;

    struct Node {
        ItemIdentifier identifier;
        ItemPointer item;          // the latest that the extension said about it; null for the root at first
        Inode parent = 0;          // 0 while the parent is unknown
        SharedText name;           // its name in the parent
        std::uint64_t lookups = 0; // references the kernel holds
        // The version whose bytes the kernel's page cache holds for this file; null when none.
        std::unique_ptr<const ItemVersion> cachedPages;
    };

    NodeTable();

    // The kernel learns about `item`: its inode (made on first sight) with one more reference. The node takes
    // the item, and its parent and name from it.
    Inode remember(const ItemPointer& item);

    // Takes what the extension now says about a known item (name, parent, attributes) without counting a
    // reference; an unknown item is left alone. Answers its inode, if known.
    std::optional<Inode> update(const ItemPointer& item);

    // The kernel drops `count` references; at none the entry goes (never the root's).
    void forget(Inode inode, std::uint64_t count);

    Node* find(Inode inode);
    const Node* find(Inode inode) const;
    std::optional<Inode> inodeOf(const ItemIdentifier& identifier) const;

    // The path of an inode inside the mount, "/" for the root; parts not known are left out.
    std::string path(Inode inode) const;

    std::size_t size() const { return nodes_.size(); }

private:
    void take(Node& node, const ItemPointer& item);

    std::unordered_map<Inode, Node> nodes_;
    std::unordered_map<ItemIdentifier, Inode> inodes_;
    Inode next_ = rootInode + 1;
    // The parent looked up last (0 when it had no inode then), good while that node stays.
    std::optional<std::pair<ItemIdentifier, Inode>> lastParent_;
};

} // namespace tovi::fileprovider
