#include "ToviFiles/Mount/SessionLoop.hpp"

#include "Platform/Dispatch/ThreadName.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fuse_log.h>
#include <fuse_opt.h>
#include <stdexcept>
#include <sys/epoll.h>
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
    // A thread woken for a request that another one took first finds nothing to read and waits again.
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
    // Each request wakes one waiting thread (EPOLLEXCLUSIVE), not all of them; the stop wakes every one.
    enum Source : std::uint32_t { request, stopping, handed };
    process::UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
    const auto add = [&watch](int descriptor, std::uint32_t events, Source source) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = source;
        return ::epoll_ctl(watch.get(), EPOLL_CTL_ADD, descriptor, &event) == 0;
    };
    bool gone = !watch || !add(fuse_session_fd(session_), EPOLLIN | EPOLLEXCLUSIVE, request) ||
                !add(stopDescriptor_.get(), EPOLLIN, stopping) ||
                (first && !add(wakeDescriptor_.get(), EPOLLIN, handed));
    fuse_buf buffer{};
    bool stopped = false;
    while (!gone && !stopped) {
        epoll_event events[3];
        const int ready = ::epoll_wait(watch.get(), events, 3, -1);
        if (ready < 0) {
            gone = errno != EINTR;
            continue;
        }
        for (int index = 0; index < ready && !gone && !stopped; ++index) {
            if (events[index].data.u32 == stopping) {
                stopped = true;
            } else if (events[index].data.u32 == handed) {
                std::uint64_t count;
                [[maybe_unused]] auto got = ::read(wakeDescriptor_.get(), &count, sizeof count);
                runHandedWork();
            } else {
                gone = receive(buffer);
            }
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
