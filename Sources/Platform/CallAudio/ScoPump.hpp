#pragma once

#include "Platform/CallAudio/Resampler.hpp"
#include "Platform/CallAudio/SampleQueue.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <array>
#include <cstddef>
#include <thread>

namespace tovi::callaudio {

// The phone's side of the call audio: the SCO socket (a SOCK_SEQPACKET descriptor carrying 8 kHz signed
// 16-bit mono packets) on a thread of its own. Each packet the phone sends is resampled to 16 kHz float into
// `caller`; each is answered with a packet of the same size taken from `user`, so the phone's clock paces
// both directions. Allocates nothing once running. The descriptor stays the caller's; the pump only stops
// reading when the phone closes it.
class ScoPump final {
public:
    static constexpr int phoneRate = 8000;
    static constexpr std::size_t maxPacket = 1024; // bytes; SCO packets are far smaller

    // Throws CallAudioError when `descriptor` is not an open SOCK_SEQPACKET socket.
    ScoPump(int descriptor, SampleQueue& caller, SampleQueue& user, int rate);
    // Stops and waits for the thread.
    ~ScoPump();
    ScoPump(const ScoPump&) = delete;
    ScoPump& operator=(const ScoPump&) = delete;

    void start();
    void stop();

private:
    void run();
    bool waitForPacket();
    void carry(std::size_t bytes);

    int descriptor_;
    SampleQueue& caller_;
    SampleQueue& user_;
    int rate_;
    process::UniqueFd stopDescriptor_;
    Resampler up_;
    Resampler down_;
    std::array<unsigned char, maxPacket> packet_{};
    std::array<float, maxPacket / 2> phoneSamples_{};
    std::array<float, maxPacket * 4> computerSamples_{};
    std::array<float, maxPacket> outgoing_{};
    std::size_t outgoingCount_ = 0;
    std::thread thread_;
};

} // namespace tovi::callaudio
