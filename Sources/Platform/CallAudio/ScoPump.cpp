/*
 * Runs the phone's side of a call on a thread of its own. Each packet read from the SCO socket is
 * turned from 16-bit samples into floats and resampled up into the caller queue. It is answered at
 * once with a packet of equal length, built from the user queue and resampled down. stop() writes
 * an eventfd that wakes the thread's poll so it can be joined; the socket itself is never closed
 * here.
 */
#include "Platform/CallAudio/ScoPump.hpp"

#include "Platform/CallAudio/CallAudio.hpp"
#include "Platform/Dispatch/ThreadName.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::callaudio {

namespace {

std::string systemError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

} // namespace

ScoPump::ScoPump(int descriptor, SampleQueue& caller, SampleQueue& user, int rate)
    : descriptor_(descriptor), caller_(caller), user_(user), rate_(rate), up_(phoneRate, rate),
      down_(rate, phoneRate) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) < 0) {
        throw CallAudioError(systemError("the call audio connection can't be used", errno));
    }
    if (type != SOCK_SEQPACKET) {
        throw CallAudioError("the call audio connection can't be used: it is no packet socket (socket type " +
                             std::to_string(type) + ")");
    }
    // The eventfd is what stop() writes to, and what the thread's poll watches besides the socket.
    stopDescriptor_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stopDescriptor_) {
        throw CallAudioError(systemError("the call audio thread can't be made", errno));
    }
}

ScoPump::~ScoPump() {
    stop();
}

void ScoPump::start() {
    thread_ = std::thread([this] { run(); });
    dispatch::nameThread(thread_, "call audio pump");
}

void ScoPump::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, and its result isn't checked. join() then waits
        // for run() to return, whether the write woke it or the thread had already ended on its
        // own.
        [[maybe_unused]] const auto written = ::write(stopDescriptor_.get(), &one, sizeof one);
        thread_.join();
    }
}

bool ScoPump::waitForPacket() {
    pollfd fds[2] = {{descriptor_, POLLIN, 0}, {stopDescriptor_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) >= 0) {
            // False only when the stop eventfd fired or poll failed. A hangup or error on the
            // socket still returns true, and the recv() after it ends the loop.
            return fds[1].revents == 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void ScoPump::run() {
    while (waitForPacket()) {
        const ssize_t got = ::recv(descriptor_, packet_.data(), packet_.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got <= 0) {
            return; // the phone closed the audio connection; the device reports it
        }
        // An odd trailing byte is dropped: a 61-byte packet is carried as 30 samples.
        carry(static_cast<std::size_t>(got) & ~std::size_t{1});
    }
}

void ScoPump::carry(std::size_t bytes) {
    const std::size_t count = bytes / 2;
    for (std::size_t at = 0; at < count; ++at) {
        std::int16_t sample = 0;
        std::memcpy(&sample, packet_.data() + at * 2, 2);
        phoneSamples_[at] = static_cast<float>(sample) / 32768.0f;
    }
    const std::size_t made = up_.process(std::span(phoneSamples_.data(), count), computerSamples_);
    // caller_ gets its copy before computerSamples_ is reused for the user's side below.
    caller_.write(std::span(computerSamples_.data(), made));

    // As much of the user's side as the phone's packet lasts, converted to the phone's rate.
    const std::size_t wanted =
        std::min(computerSamples_.size(), count * static_cast<std::size_t>(rate_) / phoneRate);
    user_.read(std::span(computerSamples_.data(), wanted));
    outgoingCount_ +=
        down_.process(std::span(computerSamples_.data(), wanted),
                      std::span(outgoing_.data() + outgoingCount_, outgoing_.size() - outgoingCount_));
    // The downsampler may give a little more or less than count, so outgoing_ keeps the surplus
    // for the next packet and pads a shortfall with zeros. Either way the reply matches the size
    // of the packet that paced it.
    const std::size_t sent = std::min(count, outgoingCount_);
    for (std::size_t at = 0; at < count; ++at) {
        const float value = at < sent ? outgoing_[at] : 0.0f;
        const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
        std::memcpy(packet_.data() + at * 2, &sample, 2);
    }
    std::copy(outgoing_.begin() + static_cast<std::ptrdiff_t>(sent),
              outgoing_.begin() + static_cast<std::ptrdiff_t>(outgoingCount_), outgoing_.begin());
    outgoingCount_ -= sent;
    // Non-blocking and without SIGPIPE; a reply that can't be sent is dropped.
    [[maybe_unused]] const auto put =
        ::send(descriptor_, packet_.data(), count * 2, MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace tovi::callaudio
