/*
 * Equality and hashing for phone files that agree with each other. Names and paths compare under
 * canonical Unicode equivalence, and the hash starts from the canonical-text hash of the name,
 * then mixes in the path, kind, size and modification date.
 */
#include "ToviCore/Files/Domain/DeviceFile.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/Hashing.hpp"

namespace tovi::files {

bool operator==(const DeviceFile& a, const DeviceFile& b) {
    return a.kind == b.kind && a.size == b.size && a.modified == b.modified &&
           text::equivalent(a.name, b.name) && text::equivalent(a.path, b.path);
}

} // namespace tovi::files

std::size_t std::hash<tovi::files::DeviceFile>::operator()(const tovi::files::DeviceFile& file) const {
    const tovi::files::text::Hash text;
    std::size_t seed = text(file.name);
    const auto mix = [&seed](std::size_t value) { tovi::files::mixHash(seed, value); };
    mix(text(file.path));
    mix(static_cast<std::size_t>(file.kind));
    mix(std::hash<std::int64_t>{}(file.size));
    // An absent date mixes in a fixed value instead of a date's hash, so files with and without a
    // date still hash apart.
    mix(file.modified ? std::hash<double>{}(file.modified->sinceReferenceDate) : 0x5A5A);
    return seed;
}
