#pragma once

#include "Platform/Dispatch/DescriptorSource.hpp"
#include "Platform/Dispatch/DescriptorWatch.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviHandsFree/AtEngine.hpp"
#include "ToviHandsFree/HandsFreeDevice.hpp"
#include "ToviHandsFree/ScoSocket.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tovi::handsfree {

// Where call audio sockets come from, each answering as ScoSocket.hpp says: the kernel's SCO sockets, or a
// test's stand-ins.
struct CallAudioSockets {
    std::function<int(const std::string& address)> connect = connectSco;
    std::function<int()> listen = listenSco;
    std::function<int(int listener, std::string& peer)> accept = acceptSco;
};

// A hands-free device on the RFCOMM socket that bluetoothd hands to our profile: AtEngine runs the dialogue,
// the socket is read on the main queue's loop, and the call audio (SCO) socket is opened by us or accepted
// from the phone. Closing the RFCOMM socket ends the link (the phone sees it close). While the call audio is
// open the loop watches its socket for the phone's end of it (hang-up), and reads nothing: the bridge's
// thread owns its reading.
//
// Everything runs on the main queue. The device may be dropped from inside any of its events.
class RfcommHandsFreeDevice final : public HandsFreeDevice {
public:
    // Asks bluetoothd to connect the phone's audio gateway profile; a refusal comes back as a status.
    using ConnectProfile = std::function<void(std::function<void(int status)> refused)>;

    RfcommHandsFreeDevice(dispatch::MainQueue& queue, std::string address, Events events,
                          ConnectProfile connectProfile, CallAudioSockets audioSockets = {});
    ~RfcommHandsFreeDevice() override;

    // bluetoothd's connection for this device: taken (and owned from now on) while connecting and not yet
    // linked; answers false otherwise, and the descriptor stays the caller's.
    bool attach(int descriptor);
    // bluetoothd asks for the link to end.
    void release();
    // The call audio socket while it is open, else -1.
    int audioDescriptor() const { return audio_.get(); }

    void connect() override;
    void disconnect() override;
    void acceptCall() override;
    void endCall() override;
    void transferAudioToComputer() override;
    void transferAudioToPhone() override;
    bool isConnected() const override;
    bool hasAudio() const override { return static_cast<bool>(audio_); }
    std::optional<std::string> address() const override { return address_; }

private:
    void readLink();
    void endLink();
    void listenForAudio();
    void acceptAudio();
    void audioConnecting(process::UniqueFd descriptor);
    void audioUp(process::UniqueFd descriptor);
    void closeAudio();
    void watchAudio();

    dispatch::MainQueue& queue_;
    std::string address_;
    Events events_;
    ConnectProfile connectProfile_;
    CallAudioSockets audioSockets_;
    bool connecting_ = false;
    process::UniqueFd link_;
    std::unique_ptr<dispatch::DescriptorWatch> linkWatch_;
    std::unique_ptr<AtEngine> engine_;
    process::UniqueFd listener_;
    std::unique_ptr<dispatch::DescriptorWatch> listenerWatch_;
    process::UniqueFd audio_;
    process::UniqueFd audioPending_;
    std::unique_ptr<dispatch::DescriptorWatch> audioWatch_;
    std::unique_ptr<dispatch::DescriptorSource> audioEnd_;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::handsfree
