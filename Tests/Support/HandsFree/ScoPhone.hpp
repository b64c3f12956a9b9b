#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovi::testing {

// The phone's end of a call audio connection (one end of a SOCK_SEQPACKET socketpair): sends 8 kHz signed
// 16-bit packets of 24 samples every 3 ms, as a phone's SCO link does (a tone, or silence at amplitude 0),
// and keeps the loudness of what comes back. The thread is started and stopped by the object.
class ScoPhone final {
public:
    ScoPhone(int descriptor, double frequency, double amplitude);
    ~ScoPhone();
    ScoPhone(const ScoPhone&) = delete;
    ScoPhone& operator=(const ScoPhone&) = delete;

    void setAmplitude(double amplitude);

    // Root mean square of each 100 ms of what the phone received, oldest first.
    std::vector<double> heard();
    // Waits until `condition` holds for the windows heard; false when the generous limit passed first.
    bool waitUntil(const std::function<bool(const std::vector<double>& windows)>& condition);

private:
    void run();

    int descriptor_;
    double frequency_;
    std::mutex mutex_;
    std::condition_variable changed_;
    double amplitude_;
    bool stopping_ = false;
    std::vector<double> windows_;
    std::thread thread_;
};

} // namespace tovi::testing
