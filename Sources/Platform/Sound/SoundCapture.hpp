#pragma once

#include <functional>
#include <span>
#include <string>

namespace tovi::sound {

struct SoundFormat {
    int sampleRate; // Hz
    int channels;
};

// A recording of the sound that the computer plays, as 32-bit float samples in the format asked for.
class SoundCapture {
public:
    struct Handlers {
        // Once, when the recording runs.
        std::function<void()> running;
        // Interleaved samples, whole sample frames, oldest first, on the queue the capture was given.
        std::function<void(std::span<const float> samples)> samples;
        // At most once, instead of `running`: the recording could not start. A finished English message.
        std::function<void(const std::string& description)> failed;
        // At most once, after `running`: the system ended the recording. A finished English message.
        std::function<void(const std::string& description)> stopped;
    };

    virtual ~SoundCapture() = default;

    // Starts the recording; the outcome arrives through the handlers. `running`, `failed` and `stopped` run
    // on a thread of the capture's own, may run before start() returns, and must not throw.
    virtual void start(Handlers handlers) = 0;
};

} // namespace tovi::sound
