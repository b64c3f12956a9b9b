#pragma once

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/SharedText.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovi::fileprovider {

// An item's identifier as the system and the extension exchange it. Three identifiers are the system's own:
// the root of the domain, the working set (every item the system keeps an eye on) and the trash. Copies share
// the text.
struct ItemIdentifier {
    SharedText rawValue;

    ItemIdentifier() = default;
    explicit ItemIdentifier(SharedText value) : rawValue(std::move(value)) {}

    static const ItemIdentifier& rootContainer();
    static const ItemIdentifier& workingSet();
    static const ItemIdentifier& trashContainer();

    friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
    friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;
};

// A bit set over an unsigned 64-bit value, for the framework's option and field masks.
template <typename Derived>
struct Flags {
    std::uint64_t rawValue = 0;

    constexpr Flags() = default;
    constexpr explicit Flags(std::uint64_t value) : rawValue(value) {}

    constexpr bool contains(Derived other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool intersects(Derived other) const { return (rawValue & other.rawValue) != 0; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr Derived without(Derived other) const { return Derived(rawValue & ~other.rawValue); }
    friend constexpr Derived operator|(Derived a, Derived b) { return Derived(a.rawValue | b.rawValue); }
    friend constexpr Derived operator&(Derived a, Derived b) { return Derived(a.rawValue & b.rawValue); }
    friend constexpr bool operator==(Flags, Flags) = default;
};

// Which fields of an item a modification changes.
struct ItemFields : Flags<ItemFields> {
    using Flags::Flags;
    static const ItemFields contents, filename, parentItemIdentifier, lastUsedDate, tagData, favoriteRank,
        creationDate, contentModificationDate, fileSystemFlags, extendedAttributes;
};
inline constexpr ItemFields ItemFields::contents{1u << 0};
inline constexpr ItemFields ItemFields::filename{1u << 1};
inline constexpr ItemFields ItemFields::parentItemIdentifier{1u << 2};
inline constexpr ItemFields ItemFields::lastUsedDate{1u << 3};
inline constexpr ItemFields ItemFields::tagData{1u << 4};
inline constexpr ItemFields ItemFields::favoriteRank{1u << 5};
inline constexpr ItemFields ItemFields::creationDate{1u << 6};
inline constexpr ItemFields ItemFields::contentModificationDate{1u << 7};
inline constexpr ItemFields ItemFields::fileSystemFlags{1u << 8};
inline constexpr ItemFields ItemFields::extendedAttributes{1u << 9};

// What the system may do with an item.
struct ItemCapabilities : Flags<ItemCapabilities> {
    using Flags::Flags;
    static const ItemCapabilities allowsReading, allowsWriting, allowsReparenting, allowsRenaming,
        allowsTrashing, allowsDeleting;
};
inline constexpr ItemCapabilities ItemCapabilities::allowsReading{1u << 0};
inline constexpr ItemCapabilities ItemCapabilities::allowsWriting{1u << 1};
inline constexpr ItemCapabilities ItemCapabilities::allowsReparenting{1u << 2};
inline constexpr ItemCapabilities ItemCapabilities::allowsRenaming{1u << 3};
inline constexpr ItemCapabilities ItemCapabilities::allowsTrashing{1u << 4};
inline constexpr ItemCapabilities ItemCapabilities::allowsDeleting{1u << 5};

struct CreateItemOptions : Flags<CreateItemOptions> {
    using Flags::Flags;
    // An item of that name may already exist; creating it then goes on over the existing one.
    static const CreateItemOptions mayAlreadyExist;
};
inline constexpr CreateItemOptions CreateItemOptions::mayAlreadyExist{1u << 0};

struct ModifyItemOptions : Flags<ModifyItemOptions> {
    using Flags::Flags;
    static const ModifyItemOptions mayAlreadyExist;
};
inline constexpr ModifyItemOptions ModifyItemOptions::mayAlreadyExist{1u << 0};

struct DeleteItemOptions : Flags<DeleteItemOptions> {
    using Flags::Flags;
    // A folder goes with everything in it.
    static const DeleteItemOptions recursive;
};
inline constexpr DeleteItemOptions DeleteItemOptions::recursive{1u << 0};

// Byte strings that change whenever the item's contents (or its other metadata) change.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// A point in time, as seconds (with a fraction) since 1970-01-01 00:00:00 UTC.
using Date = std::chrono::sys_time<std::chrono::duration<double>>;

// An item as the system sees it: a snapshot handed over in one answer. What it answers by reference lives as
// long as the item.
class ItemProtocol {
public:
    virtual ~ItemProtocol() = default;

    virtual const ItemIdentifier& itemIdentifier() const = 0;
    virtual const ItemIdentifier& parentItemIdentifier() const = 0;
    virtual const SharedText& filename() const = 0;
    // Absent when the item does not say; the system then takes it for plain data.
    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual ItemCapabilities capabilities() const { return ItemCapabilities::allowsReading; }
    virtual ItemVersion itemVersion() const { return {}; }
};

using ItemPointer = std::shared_ptr<const ItemProtocol>;

} // namespace tovi::fileprovider

template <>
struct std::hash<tovi::fileprovider::ItemIdentifier> {
    std::size_t operator()(const tovi::fileprovider::ItemIdentifier& identifier) const noexcept {
        return std::hash<tovi::fileprovider::SharedText>()(identifier.rawValue);
    }
};
