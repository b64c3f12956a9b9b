/*
 * Helpers for tests that mount things: moving the process into a mount namespace of its own,
 * answering mount questions by parsing /proc/self/mountinfo, and a watchdog thread that aborts
 * FUSE connections when a test runs past its limit. The parsed MountEntry list feeds both the
 * queries and the abort, which finds each FUSE mount's connection directory by the minor number of
 * its device.
 */
#include "PrivateMounts.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <vector>

namespace tovi::testing {

namespace {

// Undoes the octal escapes (\040 for a blank) of a mountinfo field.
std::string unescape(const std::string& field) {
    std::string text;
    for (std::size_t index = 0; index < field.size(); ++index) {
        // A backslash and the three octal digits after it become one byte, so \040 gives 32, a
        // blank; a backslash with fewer than three characters after it is copied as it stands.
        if (field[index] == '\\' && index + 3 < field.size()) {
            text += static_cast<char>(std::stoi(field.substr(index + 1, 3), nullptr, 8));
            index += 3;
        } else {
            text += field[index];
        }
    }
    return text;
}

struct MountEntry {
    std::string device; // "major:minor"
    std::string mountPoint;
    std::string type;
    std::string source;
};

std::vector<MountEntry> mounts() {
    std::vector<MountEntry> entries;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string id, parent, root, field;
        fields >> id >> parent >> entry.device >> root >> entry.mountPoint;
        entry.mountPoint = unescape(entry.mountPoint);
        // The optional fields vary in number, so this skips to the lone "-", after which come the
        // filesystem type and the source.
        while (fields >> field && field != "-") {
        }
        fields >> entry.type >> entry.source;
        entry.source = unescape(entry.source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void abortConnectionsBelow(const std::filesystem::path& folder) {
    const std::filesystem::path control = "/sys/fs/fuse/connections";
    ::mount("fusectl", control.c_str(), "fusectl", 0, nullptr); // already there is as good
    // This is a prefix match on the canonical path, so mounts below the folder count as well as
    // the folder itself.
    const std::string prefix = std::filesystem::weakly_canonical(folder).string();
    for (const MountEntry& entry : mounts()) {
        if (entry.type.starts_with("fuse") && entry.mountPoint.starts_with(prefix)) {
            // Each FUSE connection appears under the control directory, named by its device's
            // minor number; writing 1 to its abort file ends the requests waiting on it.
            const std::string minor = entry.device.substr(entry.device.find(':') + 1);
            std::ofstream(control / minor / "abort") << "1";
        }
    }
}

// The mount point and source of the last mount at `path`.
bool findMount(const std::filesystem::path& path, std::string& source) {
    bool found = false;
    const std::string wanted = std::filesystem::weakly_canonical(path).string();
    for (const MountEntry& entry : mounts()) {
        // There is no break: a later line for the same mount point is a mount stacked on top, so
        // the last one's source wins.
        if (entry.mountPoint == wanted) {
            source = entry.source;
            found = true;
        }
    }
    return found;
}

} // namespace

void enterPrivateMountNamespace() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno)
                                         << " (the tests need root and a single-threaded process here)";
    // Making every mount private, recursively, stops the mounts made from here on from propagating
    // back into the parent namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
}

bool isMountPoint(const std::filesystem::path& path) {
    std::string source;
    return findMount(path, source);
}

std::string mountSource(const std::filesystem::path& path) {
    std::string source;
    findMount(path, source);
    return source;
}

HangGuard::HangGuard(std::filesystem::path folder, std::chrono::seconds limit) {
    thread_ = std::thread([this, folder = std::move(folder), limit] {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate returns false only when the limit passed while finished_ was
        // still unset.
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            ADD_FAILURE() << "The test hung on its mount for " << limit.count()
                          << " s; its connections were aborted.";
            abortConnectionsBelow(folder);
        }
    });
}

// finished_ is set under the mutex before notifying, so the watchdog cannot miss the wake-up; the
// join makes the destructor wait until the watchdog has returned.
HangGuard::~HangGuard() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

} // namespace tovi::testing
