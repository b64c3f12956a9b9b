#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tovi::testing {

// Moves the calling process into a mount namespace of its own, so that the mounts a test makes are seen by
// it and its children only and vanish with it. Call it while the process has a single thread (first thing in
// a test, before any queue or program starts); fails the test otherwise.
void enterPrivateMountNamespace();

// Whether something is mounted at `path`, and what its source is, from /proc/self/mountinfo.
bool isMountPoint(const std::filesystem::path& path);
std::string mountSource(const std::filesystem::path& path);

// Stops a test that hangs on a mount: when the guard is still alive after `limit`, it fails the test and
// aborts the FUSE connections of the mounts below `folder`, so that every call waiting on them returns.
// A process blocked on a FUSE request that nobody answers can otherwise not even be killed.
class HangGuard final {
public:
    HangGuard(std::filesystem::path folder, std::chrono::seconds limit = std::chrono::seconds(120));
    ~HangGuard();
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace tovi::testing
