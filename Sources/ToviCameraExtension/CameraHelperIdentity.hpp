#pragma once

#include "Platform/CameraBroker/InstallManifest.hpp"
#include "ToviCameraCore/HelperCheck.hpp"
#include "ToviCameraExtension/CameraBroker.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tovi::camera {

// Who may feed the camera, and the steps that confirm a connected process is that program: the camera
// helper the install manifest names (its path and SHA-256), running as our own user.
//
// Linux has no signing identity a process could present, so "reported signing id" never passes; the helper
// is recognised by its running executable (the same file as the manifest's: device and inode) or by the
// executable's bytes on disk (the manifest's digest, in a file only its owner may change). The process is
// held by a pidfd, so that a pid used again by another process during the check does not pass.
class CameraHelperIdentity final {
public:
    // The identity the extension expects, read once at start: the bundle identifier from Info.json (minus
    // ".extension") and the manifest from Install.json, both in `folder`; the "team" is our user id.
    static CameraHelperIdentity load(const std::filesystem::path& folder);

    CameraHelperIdentity(std::optional<std::string> bundleIdentifier, std::uint32_t uid,
                         std::optional<broker::InstallManifest> manifest, std::string manifestProblem);

    const std::optional<std::string>& signingID() const { return signingID_; }

    // Runs the steps on a peer; never throws.
    HelperCheck check(const Peer& peer) const;

private:
    HelperCheck::Outcome running(const Peer& peer) const;
    HelperCheck::Outcome onDisk(const Peer& peer) const;

    std::optional<std::string> signingID_;
    std::uint32_t uid_;
    std::optional<broker::InstallManifest> manifest_;
    std::string manifestProblem_;
};

} // namespace tovi::camera
