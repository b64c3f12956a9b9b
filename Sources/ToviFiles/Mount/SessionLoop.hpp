#pragma once

#define FUSE_USE_VERSION 314
#include "Platform/Process/UniqueFd.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <fuse_lowlevel.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi::fileprovider {

// One FUSE session and the threads that serve it: each reads requests from the kernel and hands them to the
// operations given, so that requests of several programs are served side by side; the first thread also runs
// work that other threads hand over (answers of reads whose bytes came on a download's thread, so that they
// are spliced from a pipe of the loop's own). The operations must therefore be safe to run on several threads
// at once. mount(), start() and stop() are called by the mount host's owner, one at a time; onLoop() and
// isLoopThread() from any thread. The session lives until the loop goes, so that answers sent late by other
// threads never meet a freed session.
class SessionLoop final {
public:
    // `userdata` is what each request's fuse_req_userdata() answers.
    SessionLoop(const fuse_lowlevel_ops& operations, void* userdata);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // Throws std::runtime_error with a sentence when the mount cannot be made.
    void mount(const std::string& program, const std::string& source, unsigned maximumRead,
               const std::filesystem::path& mountpoint);

    // Serves on threads of its own. `ended` runs on the first of them, once all have stopped, when the mount
    // went from outside, not after stop().
    void start(std::function<void()> ended);

    // Stops serving and takes the mount away (lazily).
    void stop();

    // Runs `work` on a thread of the loop: at once when called on one, and on the calling thread when the
    // loop does not serve.
    void onLoop(std::function<void()> work);
    bool isLoopThread() const;

    // Threads that read requests.
    static constexpr int threads = 4;

    // For the kernel's notifications; null before mount().
    fuse_session* session() const { return session_; }

private:
    void serve(const std::function<void()>& ended);
    // Reads and serves requests until stopped or the mount went; the first thread also runs handed work.
    void serveRequests(bool first);
    // Answers whether the mount went.
    bool receive(fuse_buf& buffer);
    void runHandedWork();

    const fuse_lowlevel_ops& operations_;
    void* userdata_;
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    process::UniqueFd stopDescriptor_;
    process::UniqueFd wakeDescriptor_; // tells the loop that work was handed over
    std::thread thread_;               // the first; it starts and joins the others
    std::atomic<bool> gone_ = false;   // the mount went from outside
    std::mutex mutex_;
    std::vector<std::function<void()>> handed_; // guarded by `mutex_`
    bool serving_ = false;                      // guarded by `mutex_`
};

} // namespace tovi::fileprovider
