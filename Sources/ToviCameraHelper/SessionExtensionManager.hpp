#pragma once

#include "ToviCameraCore/InstallManifest.hpp"
#include "ToviCameraHelper/ExtensionManager.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tovi::systemextensions {

// The extension manager of a user session. An extension is a bundle folder (its program and its information
// file) carried beside this program in "SystemExtensions/<identifier>"; activating it copies the folder, in
// one rename, to the user's data folder with a manifest, registers it with the user's service manager — a
// systemd user unit when a systemd user manager answers on the session bus, else a D-Bus session service file
// and the bus's ReloadConfig — stops an older running version, starts it, and completes once the extension
// answers. The extension owns the bus name of its identifier once it serves.
//
// Requests run one at a time on a thread of the manager's, with synchronous bus calls; their reports go to
// the request's queue. Everything goes through the session bus: no child process is started.
class SessionExtensionManager final : public ExtensionManager {
public:
    struct Setup {
        std::filesystem::path bundles; // where the bundled extensions lie: <program folder>/SystemExtensions
        std::filesystem::path
            installed; // where they are installed: $XDG_DATA_HOME/tovi-camera/SystemExtensions
        std::filesystem::path dataHome;   // $XDG_DATA_HOME, for D-Bus service files
        std::filesystem::path configHome; // $XDG_CONFIG_HOME, for systemd user units
        std::string program;              // the extension's program in its folder
        // Writes the manifest into an installed folder about to take its place; throws on failure.
        std::function<void(const std::filesystem::path& folder, const camera::broker::BundleInfo& bundle)>
            writeManifest;
        // Whether the installed extension serves (answers on its socket).
        std::function<bool()> answers;
        // How long a started extension may take to answer, and an old one to go.
        std::chrono::milliseconds patience{10'000};
    };

    explicit SessionExtensionManager(Setup setup);
    ~SessionExtensionManager() override;
    SessionExtensionManager(const SessionExtensionManager&) = delete;
    SessionExtensionManager& operator=(const SessionExtensionManager&) = delete;

    void activate(const std::string& identifier, dispatch::Queue& queue, RequestDelegate delegate) override;
    void properties(const std::string& identifier, dispatch::Queue& queue, RequestDelegate delegate) override;

    // The D-Bus session service file that starts `program` for the bus name `name`.
    static std::string serviceFile(const std::string& name, const std::filesystem::path& program);
    // The systemd user unit that runs `program` as the service owning `name`.
    static std::string unitFile(const std::string& name, const std::filesystem::path& program);
    // The information file of the bundle folder `folder`, absent when it cannot be read.
    static std::optional<camera::broker::BundleInfo> readBundle(const std::filesystem::path& folder);

private:
    struct Bus;
    void runActivation(const std::string& identifier, dispatch::Queue& queue,
                       const RequestDelegate& delegate);
    void runProperties(const std::string& identifier, dispatch::Queue& queue,
                       const RequestDelegate& delegate);
    void submit(std::function<void()> request);

    Setup setup_;
    std::thread worker_;
};

} // namespace tovi::systemextensions
