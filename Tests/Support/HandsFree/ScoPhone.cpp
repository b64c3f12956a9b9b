/*
 * Plays a phone's end of an audio link on its own thread. Every 3 ms it sends 24 samples of a sine
 * at the set frequency and amplitude, and it turns what comes back into RMS levels over 100 ms
 * windows. The amplitude, the window list and the stop flag are shared with the test thread under
 * mutex_, and waitUntil wakes each time a window is added.
 */
#include "HandsFree/ScoPhone.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::testing {

namespace {

constexpr int rate = 8000;
constexpr std::size_t packetSamples = 24; // 3 ms
// 800 samples, which is 100 ms at 8 kHz.
constexpr std::size_t windowSamples = rate / 10;

} // namespace

ScoPhone::ScoPhone(int descriptor, double frequency, double amplitude)
    : descriptor_(descriptor), frequency_(frequency), amplitude_(amplitude) {
    thread_ = std::thread([this] { run(); });
}

ScoPhone::~ScoPhone() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread leaves within one 3 ms pass of seeing stopping_; the descriptor is closed only
    // after the join.
    thread_.join();
    ::close(descriptor_);
}

void ScoPhone::setAmplitude(double amplitude) {
    std::lock_guard lock(mutex_);
    amplitude_ = amplitude;
}

std::vector<double> ScoPhone::heard() {
    std::lock_guard lock(mutex_);
    return windows_;
}

bool ScoPhone::waitUntil(const std::function<bool(const std::vector<double>&)>& condition) {
    std::unique_lock lock(mutex_);
    // Checks the condition under the lock on each new window, for up to 60 seconds; returns false
    // when the time runs out.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return condition(windows_); });
}

void ScoPhone::run() {
    std::uint64_t sent = 0;
    double sum = 0;
    std::size_t summed = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        double amplitude = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            amplitude = amplitude_;
        }
        std::int16_t packet[packetSamples];
        // sent counts samples across packets, so the sine's phase carries on: at 1000 Hz, sample 2
        // is sin(2π·2/8) = sin(π/2), full amplitude.
        for (std::size_t at = 0; at < packetSamples; ++at, ++sent) {
            const double value =
                amplitude * std::sin(2 * M_PI * frequency_ * static_cast<double>(sent) / rate);
            // Amplitude 1 maps to 32767, the largest 16-bit sample.
            packet[at] = static_cast<std::int16_t>(std::lround(value * 32767));
        }
        ::send(descriptor_, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);

        // The send above does not wait, so a packet that doesn't fit is dropped and the pace
        // holds; everything received is then drained without waiting.
        std::int16_t reply[512];
        for (ssize_t got; (got = ::recv(descriptor_, reply, sizeof reply, MSG_DONTWAIT)) > 0;) {
            for (std::size_t at = 0; at < static_cast<std::size_t>(got) / 2; ++at) {
                const double value = reply[at] / 32768.0;
                sum += value * value;
                // Every 800 received samples become one RMS level in windows_, and any waiters are
                // woken.
                if (++summed == windowSamples) {
                    std::lock_guard lock(mutex_);
                    windows_.push_back(std::sqrt(sum / static_cast<double>(summed)));
                    sum = 0;
                    summed = 0;
                    changed_.notify_all();
                }
            }
        }
        // The pace of a real link, so that the bridge sees the phone's clock.
        next += std::chrono::milliseconds(3);
        // Deadlines step from the start in 3 ms increments, so time spent in the loop does not
        // make the pace drift.
        std::this_thread::sleep_until(next);
    }
}

} // namespace tovi::testing
