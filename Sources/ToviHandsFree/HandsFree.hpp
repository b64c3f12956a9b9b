#pragma once

#include "Platform/CallAudio/CallAudio.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/HandsFreeRole.hpp"
#include "ToviHandsFree/Replies.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovi::handsfree {

// The computer as one phone's hands-free device: connecting, the call commands, the call audio bridge while
// the audio runs through the computer, and the lines and notes that report all of it.
//
// Lives on the main queue: every call, every device event and every timer runs there. Each device made gets
// a generation of its own; events and timers of an earlier one are ignored, so a late report of a device
// that is gone never touches the current one.
class HandsFree final {
public:
    struct Ports {
        HandsFreeRole& role;
        BluetoothDevices& devices;
        callaudio::CallAudioFactory& audio;
    };

    // A connection that is not up by then fails with -ETIMEDOUT, so a phone that never answers does not
    // hold later "connect" commands off for ever.
    static constexpr std::chrono::seconds connectTimeLimit{30};
    // How long after "answer" the call audio is moved to the computer when the phone kept it.
    static constexpr std::chrono::milliseconds answerAudioDelay{2000};
    // Looking for the call audio device again after it was not there.
    static constexpr std::chrono::milliseconds audioRetryDelay{200};
    static constexpr int audioTries = 10;

    HandsFree(dispatch::Queue& main, Ports ports, Replies& replies);
    ~HandsFree();
    HandsFree(const HandsFree&) = delete;
    HandsFree& operator=(const HandsFree&) = delete;

    // The "check" line for the phone of that name; no name is a name no phone has.
    void check(const std::optional<std::string>& name);
    // The check line's words: whether the role is held, whether the system bus refuses us bluetoothd, and
    // whether the phone is paired.
    static std::string checkLine(bool supported, bool denied, bool paired);
    void connect(const std::optional<std::string>& name);
    void answer();
    void hangUp();
    // Moves the call audio to the computer (true) or to the phone.
    void moveAudio(bool toComputer);
    void setMuted(bool muted);
    // Stops the audio and drops the device (telling it to disconnect). No line of its own.
    void disconnect();

    bool muted() const { return muted_; }
    bool hasDevice() const { return device_ != nullptr; }
    bool hasAudio() const { return audio_ != nullptr; }

private:
    HandsFreeDevice::Events events(std::uint64_t generation);
    void connected(std::optional<int> status);
    void disconnected();
    void audioOpened(std::optional<int> status);
    void audioClosed();
    void startAudio(const std::string& address, int tries);
    void stopAudio();
    void failConnection(std::optional<int> status);
    // Runs `work` on the main queue after `delay` while this object and the current device still exist.
    void later(std::chrono::nanoseconds delay, std::function<void()> work);

    dispatch::Queue& main_;
    Ports ports_;
    Replies& replies_;
    std::unique_ptr<HandsFreeDevice> device_;
    std::unique_ptr<callaudio::CallAudio> audio_;
    bool muted_ = false;
    // The phone is being looked up for a "connect": counts as a device for a second "connect".
    bool lookingUp_ = false;
    bool isConnected_ = false;
    std::uint64_t generation_ = 0;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::handsfree
