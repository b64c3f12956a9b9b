/*
 * Confirms that a connected process runs the installed camera helper. load() reads the bundle
 * identifier and the install manifest, and check() records its steps into a HelperCheck in order,
 * ending early when a step's record() answers true or a step cannot go on. Both file steps use one
 * descriptor for the process's executable, opened through /proc/PID/exe. Digests are cached by
 * FileKey and the bytes read for them are rationed by mayRead(); digestsLock_ guards the cache,
 * the read counter and readUntil_, so check() may run on several threads at once.
 */
#include "ToviCamera/CameraHelperIdentity.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovi::camera {

namespace {

using Outcome = HelperCheck::Outcome;

constexpr std::string_view suffix = ".extension";

std::string errnoText(const std::string& what, int error) {
    return what + " errno " + std::to_string(error);
}

// Whether the process the pidfd holds is still alive, so that what /proc said of its pid was said of it.
bool stillThere(const Peer& peer) {
    // Without a pidfd, the pid alone is probed with signal 0.
    if (!peer.pidfd) {
        return ::kill(peer.pid, 0) == 0;
    }
    // Signal 0 delivers nothing, and success means the process behind the pidfd is still alive.
    return ::syscall(SYS_pidfd_send_signal, peer.pidfd.get(), 0, nullptr, 0) == 0;
}

std::string procExe(std::int32_t pid) {
    return "/proc/" + std::to_string(pid) + "/exe";
}

// The path the process shows for its executable, for messages; /proc's own name when it shows none.
std::string shownPath(std::int32_t pid) {
    char buffer[PATH_MAX + 1] = {};
    // readlink does not terminate the text, so the string is built from the returned length. A
    // result below 1 covers both failure (-1) and an empty link.
    const ssize_t length = ::readlink(procExe(pid).c_str(), buffer, PATH_MAX);
    if (length < 1) {
        return procExe(pid);
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

CameraHelperIdentity CameraHelperIdentity::load(const std::filesystem::path& folder) {
    std::optional<std::string> identifier;
    try {
        // A missing or unreadable Info.json leaves the identifier empty without an error, and
        // check() then fails on its own identity.
        identifier = broker::BundleInfo::read(folder / broker::BundleInfo::fileName).identifier;
    } catch (const broker::ManifestError&) {
    }
    std::optional<broker::InstallManifest> manifest;
    std::string problem;
    try {
        manifest = broker::InstallManifest::read(folder / broker::InstallManifest::fileName);
    } catch (const broker::ManifestError& error) {
        // A manifest failure is kept as text and reported in the "own identity" step.
        problem = error.what();
    }
    return CameraHelperIdentity(std::move(identifier), ::getuid(), std::move(manifest), std::move(problem));
}

CameraHelperIdentity::CameraHelperIdentity(std::optional<std::string> bundleIdentifier, std::uint32_t uid,
                                           std::optional<broker::InstallManifest> manifest,
                                           std::string manifestProblem, const dispatch::Clock& clock,
                                           std::uint64_t budget)
    : uid_(uid), manifest_(std::move(manifest)), manifestProblem_(std::move(manifestProblem)), clock_(clock),
      budget_(budget), readUntil_(clock.now()) {
    // For example, "a.b.extension" gives the signing id "a.b". An identifier that is just
    // ".extension", or lacks the suffix, leaves signingID_ empty.
    if (bundleIdentifier && bundleIdentifier->size() > suffix.size() && bundleIdentifier->ends_with(suffix)) {
        signingID_ = bundleIdentifier->substr(0, bundleIdentifier->size() - suffix.size());
    }
}

std::uint64_t CameraHelperIdentity::digestsRead() const {
    std::lock_guard lock(digestsLock_);
    return digestsRead_;
}

HelperCheck CameraHelperIdentity::check(const Peer& peer) const {
    HelperCheck check;
    const std::string team = std::to_string(uid_);
    if (!signingID_ || !manifest_) {
        std::string reason = "signing id " + signingID_.value_or("?") + ", team " + team;
        if (!manifest_) {
            reason += ", " + manifestProblem_;
        }
        check.record("own identity", Outcome::failed(reason));
        return check;
    }
    // No process on Linux reports a signing identity the extension could trust.
    if (check.record("reported signing id", Outcome::failed("is none"))) {
        return check;
    }
    // A pid of 0 or below names no single process, so the check ends here.
    if (peer.pid < 1) {
        check.record("pid", Outcome::failed("is " + std::to_string(peer.pid)));
        return check;
    }
    if (peer.uid != uid_) {
        check.record("requirement", Outcome::failed("uid " + std::to_string(peer.uid) + ", not " + team));
        return check;
    }
    // The file the process runs, whatever path it shows; a regular file, so the open never waits.
    process::UniqueFd executable(::open(procExe(peer.pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // errno is saved at once, because readlink and the liveness probe that follow may overwrite
    // it.
    const int openError = errno;
    const std::string name = shownPath(peer.pid);
    // Liveness is checked after the open and the readlink, and before an open failure is reported,
    // so a process that exited reports as ended rather than as an open error.
    if (!stillThere(peer)) {
        check.record("running code by pid", Outcome::failed("the process ended during the check"));
        return check;
    }
    if (!executable) {
        check.record("running code by pid",
                     Outcome::failed(errnoText("open " + procExe(peer.pid), openError)));
        return check;
    }
    if (check.record("running code by pid", running(executable.get(), name))) {
        return check;
    }
    check.record("code on disk by path", onDisk(executable.get(), name));
    return check;
}

HelperCheck::Outcome CameraHelperIdentity::running(int executable, const std::string& name) const {
    struct stat helper {
    }, running{};
    // stat follows links at the manifest's path, and the file is matched to the opened executable
    // by device and inode alone.
    if (::stat(manifest_->helperPath.c_str(), &helper) != 0) {
        return Outcome::failed(errnoText("stat " + manifest_->helperPath.string(), errno));
    }
    if (::fstat(executable, &running) != 0) {
        return Outcome::failed(errnoText("fstat " + name, errno));
    }
    if (running.st_dev != helper.st_dev || running.st_ino != helper.st_ino) {
        return Outcome::failed("is not " + manifest_->helperPath.string());
    }
    return Outcome::passed();
}

HelperCheck::Outcome CameraHelperIdentity::onDisk(int executable, const std::string& name) const {
    struct stat status {};
    if (::fstat(executable, &status) != 0) {
        return Outcome::failed(errnoText("fstat " + name, errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return Outcome::failed(name + " is not a regular file");
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Outcome::failed(name + " may be changed by others");
    }
    // The size is checked before any reading, so a file over 64 MiB is refused without reading a
    // byte.
    if (static_cast<std::uint64_t>(status.st_size) > maxDigestBytes) {
        return Outcome::failed(name + " is larger than the installed helper may be");
    }
    // The change time is part of the key, so a changed file gets a new key and is read again.
    const FileKey key{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec,
                      status.st_ctim.tv_nsec};
    std::optional<std::string> digest;
    {
        std::lock_guard lock(digestsLock_);
        if (const auto found = digests_.find(key); found != digests_.end()) {
            digest = found->second;
        }
    }
    // The lock is not held while the digest is read, so other threads' cache lookups do not wait
    // on a read of up to 64 MiB.
    if (!digest) {
        {
            std::lock_guard lock(digestsLock_);
            if (!mayRead(static_cast<std::uint64_t>(status.st_size))) {
                return Outcome::failed(name +
                                       " is not read now: the checks have read all they may for a while");
            }
        }
        try {
            digest = broker::sha256Hex(executable, maxDigestBytes);
        } catch (const broker::ManifestError& error) {
            return Outcome::failed(error.what());
        }
        std::lock_guard lock(digestsLock_);
        ++digestsRead_;
        // A full cache is emptied rather than trimmed: the 65th distinct file clears the map and
        // is then its only entry.
        if (digests_.size() >= maxRemembered) {
            digests_.clear();
        }
        digests_.emplace(key, *digest);
    }
    if (*digest != manifest_->helperSha256) {
        return Outcome::failed(name + " is another program than the installed helper");
    }
    return Outcome::passed();
}

bool CameraHelperIdentity::mayRead(std::uint64_t bytes) const {
    // Each byte costs its share of the period; the allowance is full again once `readUntil_` has passed.
    const std::int64_t now = clock_.now();
    const auto period = static_cast<std::uint64_t>(digestBudgetPeriod.count());
    // A zero budget refuses every read, which also keeps it out of the division below. A file
    // larger than the whole budget could never fit.
    if (budget_ == 0 || bytes > budget_) {
        return false;
    }
    const std::int64_t from = std::max(readUntil_, now);
    const auto cost = static_cast<std::int64_t>(double(bytes) / double(budget_) * double(period));
    // `from` is never before `now`, and the cost is never negative, so the unsigned cast cannot
    // wrap.
    if (static_cast<std::uint64_t>(from + cost - now) > period) {
        return false;
    }
    readUntil_ = from + cost;
    return true;
}

} // namespace tovi::camera
