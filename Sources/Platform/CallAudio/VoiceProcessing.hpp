#pragma once

#include <array>
#include <cstddef>
#include <span>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace tovi::callaudio {

// Echo cancelling and noise suppression for the computer's microphone with speexdsp, on frames of
// frameSize samples at 16 kHz: what the computer plays (the reference) is taken out of what its microphone
// hears. Allocates nothing after construction; used by one thread at a time.
class VoiceProcessing final {
public:
    static constexpr std::size_t frameSize = 160; // 10 ms
    static constexpr int sampleRate = 16000;

    // Throws CallAudioError when speexdsp cannot make its states.
    VoiceProcessing();
    ~VoiceProcessing();
    VoiceProcessing(const VoiceProcessing&) = delete;
    VoiceProcessing& operator=(const VoiceProcessing&) = delete;

    // Cleans one frame of `microphone` in place, given the frame played at the same time.
    void process(std::span<float, frameSize> microphone, std::span<const float, frameSize> played);

private:
    void release();

    SpeexEchoState_* echo_ = nullptr;
    SpeexPreprocessState_* preprocess_ = nullptr;
    std::array<short, frameSize> heard_{};
    std::array<short, frameSize> reference_{};
    std::array<short, frameSize> cleaned_{};
};

} // namespace tovi::callaudio
