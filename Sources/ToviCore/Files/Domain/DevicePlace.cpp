/*
 * Defines the fixed catalogue of phone places: the standard folders under the internal root,
 * internal storage, and one place per removable volume. discover assembles the visible list from
 * folder-name listings. isReachable and isProtected judge single paths, and contains and
 * containing match paths to places. Icons and groups travel to and from JSON as texts taken from
 * two tables indexed by enum value. The built-in places are function-local statics, created once
 * on first use and shared by every caller.
 */
#include "ToviCore/Files/Domain/DevicePlace.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviCore/Files/Domain/Hashing.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tovi::files {

namespace {

using namespace std::string_view_literals;

// A text's position in this table is the numeric value of its Icon, because iconText and iconNamed
// convert by index. The order must follow the enum, and an icon with no text here makes iconText
// throw std::out_of_range.
constexpr std::array iconTexts{"download"sv, "document"sv,     "camera"sv,  "picture"sv,   "movie"sv,
                               "music"sv,    "microphone"sv,   "podcast"sv, "audiobook"sv, "ringtone"sv,
                               "alarm"sv,    "notification"sv, "storage"sv, "sdCard"sv};
// Indexed by Group value in the same way as iconTexts.
constexpr std::array groupTexts{"folders"sv, "storage"sv};

// The title doubles as the folder name, so "DCIM" yields the internal root joined with "DCIM".
DevicePlace standardFolder(std::string id, std::string title, DevicePlace::Icon icon) {
    std::string path = DevicePath::join(DevicePlace::internalRoot, title);
    return DevicePlace{std::move(id), std::move(title), std::move(path), icon, DevicePlace::Group::folders};
}

// The names directly under /sdcard that are never renamed, moved or deleted: the standard folders' titles.
bool isStandardName(std::string_view name) {
    // Case is ignored, so "dcim" or "MUSIC" counts as a standard name.
    const auto matches = [name](const DevicePlace& place) {
        return text::equivalentIgnoringCase(place.title, name);
    };
    return std::ranges::any_of(DevicePlace::defaults(), matches) ||
           std::ranges::any_of(DevicePlace::optionalFolders(), matches);
}

// A removable volume's name: four upper-case hexadecimal digits, "-", four more.
bool isVolumeName(std::string_view name) {
    // "1A2B-3C4D" passes. "1a2b-3c4d" fails, because only upper-case hex digits are allowed. Index
    // 4 is skipped in the loop because it was checked here.
    if (name.size() != 9 || name[4] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i != 4 && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The "/"-separated components of the part of `path` below `root`, or absent when `path` is not at or below
// `root`.
std::optional<std::vector<std::string_view>> componentsBelow(std::string_view path, std::string_view root) {
    // rest is the offset into path where the part below root begins.
    const auto rest = text::restAfter(path, root);
    if (!rest) {
        return std::nullopt;
    }
    std::vector<std::string_view> components;
    std::string_view remaining = path.substr(*rest);
    while (!remaining.empty()) {
        // For "/Android/data" this gives "Android" then "data". path equal to root gives no
        // components, and a trailing "/" adds an empty last component.
        remaining.remove_prefix(1); // the "/" before each component
        const std::size_t slash = std::min(remaining.find('/'), remaining.size());
        components.push_back(remaining.substr(0, slash));
        remaining.remove_prefix(slash);
    }
    return components;
}

// Throws std::invalid_argument naming the member when it is absent or is not a string.
std::string requiredText(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_string()) {
        throw std::invalid_argument(std::string("A place lacks the text \"") + member + "\".");
    }
    return found->get<std::string>();
}

} // namespace

// Built once on the first call; the returned reference stays valid for the rest of the program.
const DevicePlace& DevicePlace::download() {
    static const DevicePlace place = standardFolder("download", "Download", Icon::download);
    return place;
}

const DevicePlace& DevicePlace::documents() {
    static const DevicePlace place = standardFolder("documents", "Documents", Icon::document);
    return place;
}

const DevicePlace& DevicePlace::dcim() {
    static const DevicePlace place = standardFolder("dcim", "DCIM", Icon::camera);
    return place;
}

const std::vector<DevicePlace>& DevicePlace::defaults() {
    // This order is the order in which discover's result begins.
    static const std::vector<DevicePlace> places{download(), documents(), dcim()};
    return places;
}

const std::vector<DevicePlace>& DevicePlace::optionalFolders() {
    static const std::vector<DevicePlace> places{
        standardFolder("pictures", "Pictures", Icon::picture),
        standardFolder("movies", "Movies", Icon::movie),
        standardFolder("music", "Music", Icon::music),
        standardFolder("recordings", "Recordings", Icon::microphone),
        standardFolder("podcasts", "Podcasts", Icon::podcast),
        standardFolder("audiobooks", "Audiobooks", Icon::audiobook),
        standardFolder("ringtones", "Ringtones", Icon::ringtone),
        standardFolder("alarms", "Alarms", Icon::alarm),
        standardFolder("notifications", "Notifications", Icon::notification),
    };
    return places;
}

const DevicePlace& DevicePlace::internalStorage() {
    static const DevicePlace place{"internal", "Internal storage", std::string(internalRoot), Icon::storage,
                                   Group::storage};
    return place;
}

DevicePlace DevicePlace::sdCard(std::string_view volume, bool titled) {
    // discover passes titled only when two or more volumes exist. A lone card is "SD card"; with
    // two, each becomes "SD card 1A2B-3C4D" and so on.
    std::string title = titled ? "SD card " + std::string(volume) : "SD card";
    return DevicePlace{"sd:" + std::string(volume), std::move(title), DevicePath::join(removableRoot, volume),
                       Icon::sdCard, Group::storage};
}

std::vector<DevicePlace>
DevicePlace::discover(const std::optional<std::vector<std::string>>& internalNames,
                      const std::optional<std::vector<std::string>>& removableNames) {
    // Only volume-shaped names are kept, sorted byte-wise, so the cards' order does not depend on
    // listing order.
    std::vector<std::string> volumes;
    if (removableNames) {
        std::ranges::copy_if(*removableNames, std::back_inserter(volumes), isVolumeName);
        std::ranges::sort(volumes);
    }
    // The result is the defaults, then the optional folders present in their fixed order, then
    // internal storage, then the cards. Absent internalNames adds no optional folder, and absent
    // removableNames adds no card.
    std::vector<DevicePlace> places = defaults();
    for (const DevicePlace& folder : optionalFolders()) {
        const bool present =
            internalNames && std::ranges::any_of(*internalNames, [&](const std::string& name) {
                // Uses text::equivalent, which is not the case-ignoring match used by
                // isStandardName.
                return text::equivalent(name, folder.title);
            });
        if (present) {
            places.push_back(folder);
        }
    }
    places.push_back(internalStorage());
    for (const std::string& volume : volumes) {
        places.push_back(sdCard(volume, volumes.size() >= 2));
    }
    return places;
}

bool DevicePlace::isReachable(std::string_view path) {
    const auto components = componentsBelow(path, internalRoot);
    // Paths outside the internal root, the root itself, and its direct children are always
    // reachable.
    if (!components || components->size() < 2) {
        return true;
    }
    const std::string_view folder = (*components)[1];
    // Only <root>/Android/data and <root>/Android/obb and their contents, in any case, are
    // unreachable. {"Android","data","x"} is false; {"Android","media"} is true.
    return !(text::equivalentIgnoringCase((*components)[0], "Android") &&
             (text::equivalentIgnoringCase(folder, "data") || text::equivalentIgnoringCase(folder, "obb")));
}

bool DevicePlace::isProtected(std::string_view path) {
    if (text::equivalent(path, internalRoot) || text::equivalent(path, removableRoot)) {
        return true;
    }
    const std::string parent = DevicePath::parent(path);
    // With no "/" in path, rfind gives npos, which wraps to 0 after + 1, so name is the whole
    // path.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    // Directly under the internal root, "Android" and the standard folder titles are protected.
    // Directly under the removable root every entry is protected. Deeper paths are not.
    if (text::equivalent(parent, internalRoot)) {
        return text::equivalentIgnoringCase(name, "Android") || isStandardName(name);
    }
    return text::equivalent(parent, removableRoot);
}

bool DevicePlace::contains(std::string_view candidate) const {
    // The Android data and obb subtrees are therefore outside every place, even internal storage.
    return text::isAtOrBelow(candidate, path) && isReachable(candidate);
}

std::string_view DevicePlace::iconText(Icon icon) {
    return iconTexts.at(static_cast<std::size_t>(icon));
}

std::string_view DevicePlace::groupText(Group group) {
    return groupTexts.at(static_cast<std::size_t>(group));
}

std::optional<DevicePlace::Icon> DevicePlace::iconNamed(std::string_view text) {
    const auto found = std::ranges::find(iconTexts, text);
    if (found == iconTexts.end()) {
        return std::nullopt;
    }
    // The distance into the table is the enum value.
    return static_cast<Icon>(found - iconTexts.begin());
}

std::optional<DevicePlace::Group> DevicePlace::groupNamed(std::string_view text) {
    const auto found = std::ranges::find(groupTexts, text);
    if (found == groupTexts.end()) {
        return std::nullopt;
    }
    return static_cast<Group>(found - groupTexts.begin());
}

nlohmann::json DevicePlace::toJSON() const {
    return nlohmann::json{{"id", id},
                          {"title", title},
                          {"path", path},
                          {"icon", std::string(iconText(icon))},
                          {"group", std::string(groupText(group))}};
}

DevicePlace DevicePlace::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw std::invalid_argument("A place is not a JSON object.");
    }
    // The members are checked in this order: icon, group, id, title, path. The braced initializer
    // evaluates left to right, so the first missing one is the one reported.
    const auto iconValue = iconNamed(requiredText(object, "icon"));
    const auto groupValue = groupNamed(requiredText(object, "group"));
    if (!iconValue || !groupValue) {
        throw std::invalid_argument("A place has an unknown icon or group.");
    }
    return DevicePlace{requiredText(object, "id"), requiredText(object, "title"),
                       requiredText(object, "path"), *iconValue, *groupValue};
}

bool operator==(const DevicePlace& a, const DevicePlace& b) {
    // The texts are compared with text::equivalent rather than byte for byte.
    return a.icon == b.icon && a.group == b.group && text::equivalent(a.id, b.id) &&
           text::equivalent(a.title, b.title) && text::equivalent(a.path, b.path);
}

const DevicePlace* withId(std::span<const DevicePlace> places, std::string_view id) {
    const auto found = std::ranges::find_if(
        places, [id](const DevicePlace& place) { return text::equivalent(place.id, id); });
    return found == places.end() ? nullptr : &*found;
}

const DevicePlace* containing(std::span<const DevicePlace> places, std::string_view path) {
    const DevicePlace* best = nullptr;
    for (const DevicePlace& place : places) {
        // The longest matching path wins, so a path in DCIM maps to the DCIM place rather than to
        // internal storage. On equal lengths the earlier place stays, since only a strictly longer
        // path replaces it.
        if (place.contains(path) && (best == nullptr || place.path.size() > best->path.size())) {
            best = &place;
        }
    }
    return best;
}

} // namespace tovi::files

std::size_t std::hash<tovi::files::DevicePlace>::operator()(const tovi::files::DevicePlace& place) const {
    const tovi::files::text::Hash text;
    std::size_t seed = text(place.id);
    tovi::files::mixHash(seed, text(place.title));
    tovi::files::mixHash(seed, text(place.path));
    // Icon and group are folded into one number as icon * 31 + group; for example, icon 2 with
    // group 1 gives 63.
    tovi::files::mixHash(seed,
                         static_cast<std::size_t>(place.icon) * 31 + static_cast<std::size_t>(place.group));
    return seed;
}
