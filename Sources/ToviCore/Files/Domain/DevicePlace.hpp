#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::files {

// A top-level place beside the folders: a standard folder, the internal storage or an SD card.
struct DevicePlace {
    enum class Icon {
        download,
        document,
        camera,
        picture,
        movie,
        music,
        microphone,
        podcast,
        audiobook,
        ringtone,
        alarm,
        notification,
        storage,
        sdCard,
    };
    enum class Group { folders, storage };

    std::string id; // unique within one phone's catalogue
    std::string title;
    std::string path; // the phone path of the place's root folder
    Icon icon = Icon::storage;
    Group group = Group::storage;

    static constexpr std::string_view internalRoot = "/sdcard";
    static constexpr std::string_view removableRoot = "/storage";

    // The catalogue, made once on first use.
    static const DevicePlace& download();
    static const DevicePlace& documents();
    static const DevicePlace& dcim();
    static const std::vector<DevicePlace>& defaults();        // download, documents, dcim
    static const std::vector<DevicePlace>& optionalFolders(); // listed when the phone has the folder
    static const DevicePlace& internalStorage();

    // The place of the removable volume `volume`; titled "SD card <volume>" when `titled`, else "SD card".
    static DevicePlace sdCard(std::string_view volume, bool titled);

    // The phone's place list from the folder names found directly in /sdcard and in /storage (absent: none).
    static std::vector<DevicePlace> discover(const std::optional<std::vector<std::string>>& internalNames,
                                             const std::optional<std::vector<std::string>>& removableNames);

    // False for /sdcard/Android/data, /sdcard/Android/obb and everything below them, whatever the letter
    // case of the folders under /sdcard (the phone's shared storage ignores it).
    static bool isReachable(std::string_view path);

    // The fixed folders that are never renamed, moved or deleted: /sdcard, /storage, /sdcard/Android, the
    // standard folders of /sdcard (letter case ignored, as above) and every volume root of /storage.
    static bool isProtected(std::string_view path);

    // The path is the place's root or lies below it, and it is reachable.
    bool contains(std::string_view path) const;

    // The enumerations' texts are their case names.
    static std::string_view iconText(Icon icon);
    static std::string_view groupText(Group group);
    static std::optional<Icon> iconNamed(std::string_view text);
    static std::optional<Group> groupNamed(std::string_view text);

    // The JSON object with "id", "title", "path", "icon" and "group"; reading throws std::invalid_argument
    // when a member is missing or of another type, or "icon" or "group" is no known text.
    nlohmann::json toJSON() const;
    static DevicePlace fromJSON(const nlohmann::json& object);

    friend bool operator==(const DevicePlace& a, const DevicePlace& b);
};

// The first place with that id, or null.
const DevicePlace* withId(std::span<const DevicePlace> places, std::string_view id);

// Of the places that contain the path, the one with the longest path (the earlier one on equal length), or
// null.
const DevicePlace* containing(std::span<const DevicePlace> places, std::string_view path);

} // namespace tovi::files

template <>
struct std::hash<tovi::files::DevicePlace> {
    std::size_t operator()(const tovi::files::DevicePlace& place) const;
};
