#include "Platform/FileProvider/SessionLoop.hpp"

#include "Platform/Dispatch/ThreadName.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fuse_log.h>
#include <fuse_opt.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// The loop that runs on this thread, if any.
thread_local const SessionLoop* servedHere = nullptr;

// libfuse's own messages would reach standard error; the host reports what matters itself.
void quiet(fuse_log_level, const char*, va_list) {}

void signal(const process::UniqueFd& descriptor) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(descriptor.get(), &one, sizeof one);
}

} // namespace

SessionLoop::SessionLoop(const fuse_lowlevel_ops& operations, void* userdata)
    : operations_(operations), userdata_(userdata) {}

SessionLoop::~SessionLoop() {
    stop();
    if (session_ != nullptr) {
        fuse_session_destroy(session_);
    }
}

void SessionLoop::mount(const std::string& program, const std::string& source, unsigned maximumRead,
                        const std::filesystem::path& mountpoint) {
    fuse_set_log_func(quiet);
    char* optionText = nullptr;
    if (fuse_opt_add_opt_escaped(&optionText, ("fsname=" + source).c_str()) != 0 ||
        fuse_opt_add_opt(&optionText, ("max_read=" + std::to_string(maximumRead)).c_str()) != 0) {
        free(optionText);
        throw std::runtime_error("Could not set the mount options.");
    }
    const char* arguments[] = {program.c_str(), "-o", optionText};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    session_ = fuse_session_new(&args, &operations_, sizeof(fuse_lowlevel_ops), userdata_);
    fuse_opt_free_args(&args);
    free(optionText);
    if (session_ == nullptr) {
        throw std::runtime_error("Could not start a FUSE session.");
    }
    if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
        throw std::runtime_error("Could not mount at " + mountpoint.string() +
                                 "; is FUSE available and the folder empty?");
    }
    mounted_ = true;
    stopDescriptor_.reset(::eventfd(0, EFD_CLOEXEC));
    wakeDescriptor_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopDescriptor_ || !wakeDescriptor_) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
}

void SessionLoop::start(std::function<void()> ended) {
    thread_ = std::thread([this, ended = std::move(ended)] {
        dispatch::nameThisThread("fuse session");
        serve(ended);
    });
}

void SessionLoop::stop() {
    // The loop stops before the device goes, so that it never reads a closed descriptor.
    if (thread_.joinable()) {
        signal(stopDescriptor_);
        thread_.join();
    }
    if (mounted_) {
        mounted_ = false;
        fuse_session_unmount(session_);
    }
}

void SessionLoop::serve(const std::function<void()>& ended) {
    servedHere = this;
    {
        std::lock_guard lock(mutex_);
        serving_ = true;
    }
    // Every thread waits in poll(); the one that gets to a request first reads it, the others find nothing
    // to read and wait again.
    const int descriptor = fuse_session_fd(session_);
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    std::vector<std::thread> others;
    for (int index = 1; index < threads; ++index) {
        others.emplace_back([this] {
            dispatch::nameThisThread("fuse worker");
            servedHere = this;
            serveRequests(false);
        });
    }
    serveRequests(true);
    for (std::thread& other : others) {
        other.join();
    }
    // Answers that come after this go nowhere; libfuse says nothing of them once the session has exited.
    fuse_session_exit(session_);
    {
        std::lock_guard lock(mutex_);
        serving_ = false;
    }
    // What was handed over before the loop stopped; later work runs where it is handed over.
    runHandedWork();
    servedHere = nullptr;
    if (gone_ && ended) {
        ended();
    }
}

void SessionLoop::serveRequests(bool first) {
    fuse_buf buffer{};
    pollfd watched[3] = {{fuse_session_fd(session_), POLLIN, 0},
                         {stopDescriptor_.get(), POLLIN, 0},
                         {wakeDescriptor_.get(), POLLIN, 0}};
    bool gone = false;
    while (!gone) {
        if (::poll(watched, first ? 3 : 2, -1) < 0) {
            gone = errno != EINTR;
            continue;
        }
        if (watched[1].revents != 0) {
            break;
        }
        if (first && watched[2].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] auto got = ::read(wakeDescriptor_.get(), &count, sizeof count);
            runHandedWork();
        }
        if (watched[0].revents != 0) {
            gone = receive(buffer);
        }
    }
    free(buffer.mem);
    if (gone) {
        // The others stop as well; nobody reads the stop descriptor, so it wakes every one of them.
        gone_ = true;
        signal(stopDescriptor_);
    }
}

bool SessionLoop::receive(fuse_buf& buffer) {
    const int received = fuse_session_receive_buf(session_, &buffer);
    if (received == -EINTR || received == -EAGAIN) {
        return false;
    }
    if (received <= 0) {
        return true; // ENODEV: the mount went away
    }
    fuse_session_process_buf(session_, &buffer);
    return false;
}

void SessionLoop::onLoop(std::function<void()> work) {
    if (!isLoopThread()) {
        std::unique_lock lock(mutex_);
        if (serving_) {
            handed_.push_back(std::move(work));
            // One wake for all the work that comes before the loop takes it.
            if (handed_.size() == 1) {
                signal(wakeDescriptor_);
            }
            return;
        }
    }
    work();
}

bool SessionLoop::isLoopThread() const {
    return servedHere == this;
}

void SessionLoop::runHandedWork() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(handed_);
    }
    for (auto& piece : work) {
        piece();
    }
}

} // namespace tovi::fileprovider
