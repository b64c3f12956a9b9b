/*
 * Maps the kernel's inode numbers to the extension's items and back, with two maps kept in step.
 * remember() counts a kernel reference and creates an entry on first sight. update() refreshes a
 * known node without counting. forget() drops references and erases the entry at zero. Parent
 * inodes are resolved through a one-entry cache, lastParent_, which remember() and forget() reset
 * when it could go stale.
 */
#include "ToviFiles/Mount/NodeTable.hpp"

#include <vector>

namespace tovi::fileprovider {

// The root starts with no item and zero lookups; forget() skips it, so it stays.
NodeTable::NodeTable() {
    Node root;
    root.identifier = ItemIdentifier::rootContainer();
    nodes_.emplace(rootInode, std::move(root));
    inodes_.emplace(ItemIdentifier::rootContainer(), rootInode);
}

void NodeTable::take(Node& node, const ItemPointer& item) {
    node.item = item;
    if (node.identifier == ItemIdentifier::rootContainer()) {
        return;
    }
    node.name = item->filename();
    // The items of one listing share their parent, which is looked up once for them all.
    const ItemIdentifier& parent = item->parentItemIdentifier();
    if (!lastParent_ || !lastParent_->first.rawValue.sharesWith(parent.rawValue)) {
        // An unknown parent is cached as inode 0, so siblings taken after it also get parent 0
        // until the cache is reset.
        lastParent_.emplace(parent, inodeOf(parent).value_or(0));
    }
    node.parent = lastParent_->second;
}

Inode NodeTable::remember(const ItemPointer& item) {
    const ItemIdentifier identifier = item->itemIdentifier();
    Inode inode;
    if (auto known = inodeOf(identifier)) {
        inode = *known;
    } else {
        inode = next_++;
        // The new item may be the parent cached as 0; dropping the cache lets its children find
        // its new inode.
        if (lastParent_ && lastParent_->first == identifier) {
            lastParent_.reset();
        }
        Node node;
        node.identifier = identifier;
        nodes_.emplace(inode, std::move(node));
        inodes_.emplace(identifier, inode);
    }
    Node& node = nodes_.at(inode);
    take(node, item);
    ++node.lookups;
    return inode;
}

std::optional<Inode> NodeTable::update(const ItemPointer& item) {
    auto inode = inodeOf(item->itemIdentifier());
    if (inode) {
        take(nodes_.at(*inode), item);
    }
    return inode;
}

void NodeTable::forget(Inode inode, std::uint64_t count) {
    auto found = nodes_.find(inode);
    if (found == nodes_.end() || inode == rootInode) {
        return;
    }
    Node& node = found->second;
    // Clamps at zero: 3 lookups less a count of 5 leaves 0 and erases the node.
    node.lookups = count >= node.lookups ? 0 : node.lookups - count;
    if (node.lookups == 0) {
        // Otherwise a later child would be given this erased inode as its parent.
        if (lastParent_ && lastParent_->second == inode) {
            lastParent_.reset();
        }
        inodes_.erase(node.identifier);
        nodes_.erase(found);
    }
}

NodeTable::Node* NodeTable::find(Inode inode) {
    auto found = nodes_.find(inode);
    return found == nodes_.end() ? nullptr : &found->second;
}

const NodeTable::Node* NodeTable::find(Inode inode) const {
    auto found = nodes_.find(inode);
    return found == nodes_.end() ? nullptr : &found->second;
}

std::optional<Inode> NodeTable::inodeOf(const ItemIdentifier& identifier) const {
    auto found = inodes_.find(identifier);
    if (found == inodes_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string NodeTable::path(Inode inode) const {
    std::vector<std::string_view> names;
    // A parent chain is never longer than the table; the bound only guards against a cycle.
    for (std::size_t steps = 0; inode != rootInode && steps <= nodes_.size(); ++steps) {
        const Node* node = find(inode);
        if (node == nullptr) {
            break;
        }
        // Names are gathered leaf first: root, then a (2), then b (3) gives b, a, which are joined
        // in reverse as /a/b. An unknown inode gives /.
        names.push_back(node->name);
        inode = node->parent;
    }
    if (names.empty()) {
        return "/";
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path.push_back('/');
        path.append(*name);
    }
    return path;
}

} // namespace tovi::fileprovider
