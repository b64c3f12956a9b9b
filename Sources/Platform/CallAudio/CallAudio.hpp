#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovi::callaudio {

// A bridge between a phone's call audio and the computer's own microphone and speakers, running from its
// construction until stop(). Made, muted and stopped on the main queue; the audio runs on threads of its
// own.
class CallAudio {
public:
    virtual ~CallAudio() = default;

    // While set, the phone hears silence from the computer's microphone (the computer still plays the
    // caller).
    virtual void setMuted(bool muted) = 0;
    virtual bool muted() const = 0;
    // Stops both directions; nothing runs after it returns.
    virtual void stop() = 0;
};

// Why a bridge did not start: the message says it in full, with the failing component's own words.
class CallAudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes running bridges for a call audio device (a descriptor of the phone's audio connection).
class CallAudioFactory {
public:
    virtual ~CallAudioFactory() = default;
    // Throws CallAudioError when the bridge cannot start.
    virtual std::unique_ptr<CallAudio> make(int device) = 0;
};

} // namespace tovi::callaudio
