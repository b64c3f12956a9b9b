#pragma once

#include "Platform/CallAudio/CallAudio.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tovi::callaudio {

// The call audio bridge on this computer: the phone's SCO socket on one side (ScoPump), the PulseAudio
// client library's default source and sink on the other (served by PulseAudio or pipewire-pulse), both
// directions through a SampleQueue in 16 kHz float mono. The microphone passes speexdsp's echo canceller
// and noise suppressor, whose reference is what the sink is given; when they can't be made the bridge runs
// without them and says so through `note`.
//
// The client library's thread runs the stream callbacks, which only copy between the streams and the
// queues (and run the voice processing) and allocate nothing.
class PulseCallAudioFactory final : public CallAudioFactory {
public:
    // `note` gets "No voice processing: " notes on the calling thread. `server` is a PulseAudio server
    // address ("unix:/path"); empty means the one the user's session names.
    explicit PulseCallAudioFactory(std::function<void(const std::string&)> note, std::string server = {});

    std::unique_ptr<CallAudio> make(int device) override;

private:
    std::function<void(const std::string&)> note_;
    std::string server_;
};

} // namespace tovi::callaudio
