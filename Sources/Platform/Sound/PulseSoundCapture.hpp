#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Sound/SoundCapture.hpp"

#include <memory>
#include <string>

namespace tovi::sound {

// Records the monitor of the default sink through the PulseAudio client library (served by PulseAudio or by
// pipewire-pulse), in fragments of about 20 ms. It never starts a sound server of its own. The recording
// stays on the sink it began with: when that sink or the server goes, the capture stops.
//
// Samples are taken from the server on `queue`, so a queue held up by a slow consumer leaves them waiting in
// the server's buffer rather than holding up the client library's thread.
class PulseSoundCapture final : public SoundCapture {
public:
    // `server` is a PulseAudio server address ("unix:/path"); empty means the one the user's session names.
    // `queue` must outlive the capture.
    PulseSoundCapture(dispatch::Queue& queue, SoundFormat format, std::string clientName,
                      std::string server = {});
    // Ends the recording; no handler runs after it returns. Never call it from a handler.
    ~PulseSoundCapture() override;
    PulseSoundCapture(const PulseSoundCapture&) = delete;
    PulseSoundCapture& operator=(const PulseSoundCapture&) = delete;

    void start(Handlers handlers) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::sound
