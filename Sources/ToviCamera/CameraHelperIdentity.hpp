#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "ToviCamera/CameraBroker.hpp"
#include "ToviCameraCore/HelperCheck.hpp"
#include "ToviCameraCore/InstallManifest.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace tovi::camera {

// Who may feed the camera, and the steps that confirm a connected process is that program: the camera
// helper the install manifest names (its path and SHA-256), running as our own user.
//
// Linux has no signing identity a process could present, so "reported signing id" never passes; the helper
// is recognised by its running executable (the same file as the manifest's: device and inode) or by the
// executable's bytes (the manifest's digest, in a file only its owner may change). Both steps look at the
// file the process runs, opened through the process itself (/proc/PID/exe) without waiting and only when it
// is a regular file: the path the process shows is a text anyone may plant a FIFO or a large file at, and
// is used for messages alone. At most `maxDigestBytes` are read for a digest, and digests are remembered by
// the file's device, inode, size and change time, so that a client asking again costs no second reading.
// A client can make its file look new at every start (a change of mode changes its change time), so all
// checks together read at most `digestBudget` bytes at once, and that allowance comes back at `digestBudget`
// bytes a minute; a file that finds it spent is not read, and the step fails. The process is held by a pidfd,
// so that a pid used again by another process during the check does not pass.
//
// check() may take as long as a read of the client's executable; callers run it off their loop. It may be
// called from any thread.
class CameraHelperIdentity final {
public:
    // The installed helper is a few MiB; anything much larger is not it, and is not read.
    static constexpr std::uint64_t maxDigestBytes = 64ull << 20;
    // Digests remembered at most; more files than that begin the memory anew.
    static constexpr std::size_t maxRemembered = 64;
    // Bytes read for digests at most at once, and a minute.
    static constexpr std::uint64_t digestBudget = 256ull << 20;
    static constexpr std::chrono::nanoseconds digestBudgetPeriod = std::chrono::minutes(1);

    // The identity the extension expects, read once at start: the bundle identifier from Info.json (minus
    // ".extension") and the manifest from Install.json, both in `folder`; the "team" is our user id.
    static CameraHelperIdentity load(const std::filesystem::path& folder);

    // `clock` times the reading allowance and must outlive the identity.
    CameraHelperIdentity(std::optional<std::string> bundleIdentifier, std::uint32_t uid,
                         std::optional<broker::InstallManifest> manifest, std::string manifestProblem,
                         const dispatch::Clock& clock = dispatch::MonotonicClock::shared(),
                         std::uint64_t budget = digestBudget);

    const std::optional<std::string>& signingID() const { return signingID_; }

    // Runs the steps on a peer; never throws.
    HelperCheck check(const Peer& peer) const;
    // Digests read from files so far, the remembered ones not counted.
    std::uint64_t digestsRead() const;

private:
    // A file as its digest is remembered: device, inode, size, change time (seconds, nanoseconds).
    using FileKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

    HelperCheck::Outcome running(int executable, const std::string& name) const;
    HelperCheck::Outcome onDisk(int executable, const std::string& name) const;
    // Takes `bytes` from the reading allowance, if it holds them; under `digestsLock_`.
    bool mayRead(std::uint64_t bytes) const;

    std::optional<std::string> signingID_;
    std::uint32_t uid_;
    std::optional<broker::InstallManifest> manifest_;
    std::string manifestProblem_;

    const dispatch::Clock& clock_;
    std::uint64_t budget_;

    mutable std::mutex digestsLock_;
    mutable std::map<FileKey, std::string> digests_;
    mutable std::uint64_t digestsRead_ = 0;
    mutable std::int64_t readUntil_; // the time that the reading so far has used up
};

} // namespace tovi::camera
