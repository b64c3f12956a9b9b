/*
 * Works out whether this process may read cameras. Outside a Flatpak sandbox the answer is yes.
 * Inside one, the application id is read from the sandbox's information file and looked up in the
 * portal permission store's "devices"/"camera" entry over the session bus. A separate overload
 * maps that entry to a permission, so the bus path and direct callers share one decision.
 */
#include "ToviCameraHelper/CameraPermission.hpp"

#include <fstream>
#include <sdbus-c++/sdbus-c++.h>

namespace tovi::cameraclient {

namespace {

// The application's id from the sandbox's information file ("name=" in the [Application] group).
std::optional<std::string> applicationOf(const std::filesystem::path& flatpakInfo) {
    std::ifstream file(flatpakInfo);
    std::string line;
    bool inApplication = false;
    // A line longer than this is no line of that file.
    constexpr std::size_t maxLine = 4096;
    // Reads at most 1000 lines and stops at the first line longer than maxLine or at end of file;
    // in each of those cases no id is returned.
    for (int lines = 0; lines < 1000 && std::getline(file, line) && line.size() <= maxLine; ++lines) {
        if (line.starts_with("[")) {
            // Every group header resets the flag, so a "name=" line under any other group is never
            // taken.
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=")) {
            // Skips the five characters of "name=", e.g. "name=org.example.App" gives
            // "org.example.App".
            return line.substr(5);
        }
    }
    return std::nullopt;
}

} // namespace

CameraPermission cameraPermission(const std::optional<std::map<std::string, std::vector<std::string>>>& entry,
                                  const std::string& application) {
    if (!entry) {
        return CameraPermission::notDetermined;
    }
    const auto found = entry->find(application);
    // Only the first permission word counts. A missing application, an empty word list or "ask"
    // all mean nobody has decided yet; e.g. {"app": ["yes", "x"]} for "app" gives authorized.
    if (found == entry->end() || found->second.empty() || found->second.front() == "ask") {
        return CameraPermission::notDetermined;
    }
    if (found->second.front() == "yes") {
        return CameraPermission::authorized;
    }
    if (found->second.front() == "no") {
        return CameraPermission::denied;
    }
    // Any other first word is not understood and reads as unknown.
    return CameraPermission::unknown;
}

CameraPermission cameraPermission(const std::filesystem::path& flatpakInfo) {
    std::error_code error;
    if (!std::filesystem::exists(flatpakInfo, error)) {
        // No information file means no sandbox, and then cameras may be read.
        return CameraPermission::authorized;
    }
    const auto application = applicationOf(flatpakInfo);
    if (!application) {
        // A sandbox whose application id cannot be found cannot be looked up in the store.
        return CameraPermission::unknown;
    }
    try {
        const auto bus = sdbus::createSessionBusConnection();
        const auto store = sdbus::createProxy(*bus, "org.freedesktop.impl.portal.PermissionStore",
                                              "/org/freedesktop/impl/portal/PermissionStore");
        std::map<std::string, std::vector<std::string>> permissions;
        sdbus::Variant data;
        store->callMethod("Lookup")
            .onInterface("org.freedesktop.impl.portal.PermissionStore")
            .withArguments(std::string("devices"), std::string("camera"))
            .storeResultsTo(permissions, data);
        return cameraPermission(permissions, *application);
    } catch (const sdbus::Error& failure) {
        // The store answers NotFound for a table or entry that was never written: nobody was asked yet.
        if (failure.getName() == "org.freedesktop.portal.Error.NotFound") {
            return cameraPermission(std::nullopt, *application);
        }
        // Any other bus failure, such as no session bus or no store, leaves the permission
        // unknown.
        return CameraPermission::unknown;
    }
}

} // namespace tovi::cameraclient
