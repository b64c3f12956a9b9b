/*
 * Keeps a phone's file tree in memory behind the FinderDevice port, for tests. Every port call
 * takes one mutex, logs itself, may block on a scripted hold or throw a scripted failure, then
 * reads or rewrites the tree. tree_ maps full paths to entries while order_ keeps insertion order,
 * so listings come back in the order entries were added. Tests can start port calls on other
 * threads, freeze them with hold, wait for them with waitUntilHeld and let them go with release.
 */
#pragma once

#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviCore/Files/Ports/FinderDevice.hpp"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovi::testing {

// A phone held in memory behind the FinderDevice port: a tree of files and folders that the operations read
// and change, failures scripted by operation and path, and a log of every call.
class ScriptedDevice final : public files::FinderDevice {
public:
    using DeviceFile = files::DeviceFile;
    using Kind = DeviceFile::Kind;

    // No parent folder is created or checked, so a test must add the folder itself before list can
    // answer for it.
    void add(Kind kind, const std::string& path, std::int64_t size = 0,
             std::optional<files::Date> modified = std::nullopt) {
        std::lock_guard lock(mutex_);
        addLocked(DeviceFile{files::DevicePath::lastComponent(path), path, kind, size, modified});
    }
    void folder(const std::string& path) { add(Kind::folder, path); }
    void file(const std::string& path, std::int64_t size = 1,
              std::optional<files::Date> modified = std::nullopt) {
        add(Kind::file, path, size, modified);
    }
    // Removes the path and everything beneath it.
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        removeLocked(path);
    }
    // What `list` answers for a folder instead of its children (duplicates, links, odd paths).
    void answerListing(const std::string& path, std::vector<DeviceFile> files) {
        std::lock_guard lock(mutex_);
        // This answer wins even when the path is missing or is a file, and nothing here removes it
        // again.
        listings_[path] = std::move(files);
    }
    // Every call of `operation` ("stat", "list", ...) on `path` ("" for any path) fails with `error`.
    void fail(const std::string& operation, const std::string& path, files::FinderDeviceError error) {
        std::lock_guard lock(mutex_);
        // A later call for the same pair replaces the error; heal drops them all.
        failures_.insert_or_assign({operation, path}, std::move(error));
    }
    // Calls of `operation` on `path` wait (as a phone that does not answer) until release(); what they do
    // then follows the script as it is at that moment, failures included.
    void hold(const std::string& operation, const std::string& path) {
        std::lock_guard lock(mutex_);
        holds_.insert({operation, path});
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Clearing every hold and notifying wakes all held calls; each rechecks only its own pair,
        // so none stays blocked.
        holds_.clear();
        moved_.notify_all();
    }
    // Returns once `count` calls are waiting in a hold.
    void waitUntilHeld(std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        // enter notifies each time a call starts waiting. waiting_ counts calls blocked at that
        // moment, so it falls again after release.
        moved_.wait(lock, [&] { return waiting_ >= count; });
    }
    void heal() {
        std::lock_guard lock(mutex_);
        failures_.clear();
    }
    void answerChanges(Changes changes) {
        std::lock_guard lock(mutex_);
        changes_ = std::move(changes);
    }

    // "op path" for each call, "changes <token or ->" for changes.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void forgetCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::optional<DeviceFile> at(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = tree_.find(path);
        return found == tree_.end() ? std::nullopt : std::optional(found->second);
    }
    std::string contents(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = contents_.find(path);
        // A path with no recorded bytes reads as empty, whether it was added by file() or never
        // existed.
        return found == contents_.end() ? std::string() : found->second;
    }
    std::optional<files::Date> uploadDate(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = uploadDates_.find(path);
        return found == uploadDates_.end() ? std::nullopt : std::optional(found->second);
    }

    DeviceFile stat(const std::string& path) override {
        std::unique_lock lock(mutex_);
        enter(lock, "stat", path);
        const auto found = tree_.find(path);
        if (found == tree_.end()) {
            throw files::FinderDeviceError::notFound();
        }
        return found->second;
    }

    std::vector<DeviceFile> list(const std::string& path) override {
        std::unique_lock lock(mutex_);
        enter(lock, "list", path);
        // A scripted listing is checked before the path's existence.
        if (const auto scripted = listings_.find(path); scripted != listings_.end()) {
            return scripted->second;
        }
        const auto found = tree_.find(path);
        if (found == tree_.end() || found->second.kind == Kind::file) {
            throw files::FinderDeviceError::notFound();
        }
        std::vector<DeviceFile> children;
        // Walking order_ instead of tree_ gives children in insertion order rather than sorted by
        // path. Only entries whose parent, as DevicePath computes it, equals path match.
        for (const std::string& child : order_) {
            if (files::DevicePath::parent(child) == path) {
                children.push_back(tree_.at(child));
            }
        }
        return children;
    }

    void download(const std::string& path, const std::filesystem::path& destination,
                  fileprovider::Progress&) override {
        std::unique_lock lock(mutex_);
        enter(lock, "download", path);
        // operator[] makes an empty entry for a path without contents, so such a download writes
        // an empty file; the progress reporter is not touched.
        std::ofstream(destination, std::ios::binary) << contents_[path];
    }

    void upload(const std::filesystem::path& file, const std::string& path, files::Date modified) override {
        std::unique_lock lock(mutex_);
        enter(lock, "upload", path);
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // An unreadable source surfaces as a filesystem error rather than a device error,
            // after the call is already logged.
            throw std::filesystem::filesystem_error("can't read", file,
                                                    std::make_error_code(std::errc::io_error));
        }
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        // Removing first drops anything below the path and puts the new entry at the end of
        // order_; its size is the byte count read.
        removeLocked(path);
        addLocked(DeviceFile{files::DevicePath::lastComponent(path), path, Kind::file,
                             static_cast<std::int64_t>(bytes.size()), modified});
        contents_[path] = std::move(bytes);
        uploadDates_[path] = modified;
    }

    void makeFolder(const std::string& path) override {
        std::unique_lock lock(mutex_);
        enter(lock, "mkdir", path);
        if (tree_.contains(path)) {
            throw files::FinderDeviceError::exists();
        }
        addLocked(DeviceFile{files::DevicePath::lastComponent(path), path, Kind::folder, 0, std::nullopt});
    }

    void move(const std::string& path, const std::string& to) override {
        std::unique_lock lock(mutex_);
        // Logged and held under the combined key "from to", so hold and fail for a move must use
        // that same string.
        enter(lock, "move", path + " " + to);
        std::vector<DeviceFile> moving;
        for (const std::string& each : order_) {
            // Takes the entry and all its descendants, swapping the source prefix for the target:
            // moving /a to /b turns /a/x into /b/x.
            if (each == path || each.starts_with(path + "/")) {
                DeviceFile file = tree_.at(each);
                file.path = to + each.substr(path.size());
                file.name = files::DevicePath::lastComponent(file.path);
                moving.push_back(file);
            }
        }
        // Removing before re-adding sends the moved entries to the end of order_, keeping their
        // relative order.
        removeLocked(path);
        for (const DeviceFile& file : moving) {
            addLocked(file);
        }
    }

    void delete_(const std::string& path) override {
        std::unique_lock lock(mutex_);
        enter(lock, "delete", path);
        removeLocked(path);
    }

    // changes skips enter, so it cannot be held, and only a failure scripted for any path applies
    // to it.
    Changes changes(const std::optional<std::string>& since) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("changes " + since.value_or("-"));
        if (const auto failure = failures_.find({"changes", ""}); failure != failures_.end()) {
            throw failure->second;
        }
        return changes_;
    }

private:
    // Calls are logged before the hold and the failure check, so held and failing calls still show
    // in calls(). The wait releases the mutex so that setup methods and release can run meanwhile.
    // Failures are read after waking, and the exact path is tried before the any-path key.
    void enter(std::unique_lock<std::mutex>& lock, const std::string& operation, const std::string& path) {
        calls_.push_back(operation + " " + path);
        if (holds_.contains({operation, path})) {
            ++waiting_;
            moved_.notify_all();
            moved_.wait(lock, [&] { return !holds_.contains({operation, path}); });
            --waiting_;
        }
        for (const std::string& key : {path, std::string()}) {
            if (const auto failure = failures_.find({operation, key}); failure != failures_.end()) {
                throw failure->second;
            }
        }
    }
    void addLocked(DeviceFile file) {
        // A path already present keeps its place in order_; only its entry is replaced.
        if (!tree_.contains(file.path)) {
            order_.push_back(file.path);
        }
        tree_.insert_or_assign(file.path, std::move(file));
    }
    void removeLocked(const std::string& path) {
        // One pass erases the path and its subtree from both containers. A sibling such as /ab is
        // kept when /a goes, because the match needs the slash.
        std::erase_if(order_, [&](const std::string& each) {
            const bool below = each == path || each.starts_with(path + "/");
            if (below) {
                tree_.erase(each);
            }
            return below;
        });
    }

    mutable std::mutex mutex_;
    std::map<std::string, DeviceFile> tree_;
    std::vector<std::string> order_; // the phone's order of entries
    std::map<std::string, std::string> contents_;
    std::map<std::string, files::Date> uploadDates_;
    std::map<std::string, std::vector<DeviceFile>> listings_;
    std::map<std::pair<std::string, std::string>, files::FinderDeviceError> failures_;
    Changes changes_;
    std::vector<std::string> calls_;
    std::set<std::pair<std::string, std::string>> holds_;
    std::size_t waiting_ = 0;
    // Serves both sides: held calls wait on it for release, and waitUntilHeld waits on it for
    // waiting_.
    std::condition_variable moved_;
};

} // namespace tovi::testing
