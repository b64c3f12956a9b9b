/*
 * Runs speexdsp's echo canceller and then its preprocessor on one 16 kHz frame at a time. The
 * preprocessor removes noise and, through the linked echo state, echo the canceller left. Float
 * frames are converted to the 16-bit samples speexdsp takes, then back.
 */
#include "Platform/CallAudio/VoiceProcessing.hpp"

#include "Platform/CallAudio/CallAudio.hpp"

#include <algorithm>
#include <cmath>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

namespace tovi::callaudio {

namespace {

// 100 ms of echo tail: a laptop's speakers and microphone, or a desk's.
constexpr int filterLength = VoiceProcessing::sampleRate / 10;

// Clamps before scaling so a sample outside ±1 can't overflow a short.
short toShort(float sample) {
    return static_cast<short>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

} // namespace

VoiceProcessing::VoiceProcessing()
    : echo_(speex_echo_state_init(static_cast<int>(frameSize), filterLength)),
      preprocess_(speex_preprocess_state_init(static_cast<int>(frameSize), sampleRate)) {
    // release() frees whichever state was made, so a half-built object leaks nothing before the
    // throw.
    if (echo_ == nullptr || preprocess_ == nullptr) {
        release();
        throw CallAudioError("speexdsp: no echo canceller or noise suppressor for " +
                             std::to_string(frameSize) + "-sample frames at " + std::to_string(sampleRate) +
                             " Hz");
    }
    int rate = sampleRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    int on = 1;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
}

VoiceProcessing::~VoiceProcessing() {
    release();
}

void VoiceProcessing::release() {
    if (preprocess_ != nullptr) {
        speex_preprocess_state_destroy(preprocess_);
        preprocess_ = nullptr;
    }
    if (echo_ != nullptr) {
        speex_echo_state_destroy(echo_);
        echo_ = nullptr;
    }
}

void VoiceProcessing::process(std::span<float, frameSize> microphone,
                              std::span<const float, frameSize> played) {
    std::transform(microphone.begin(), microphone.end(), heard_.begin(), toShort);
    std::transform(played.begin(), played.end(), reference_.begin(), toShort);
    // The canceller writes into cleaned_ before the preprocessor, which reads the echo state and
    // then works on cleaned_ in place.
    speex_echo_cancellation(echo_, heard_.data(), reference_.data(), cleaned_.data());
    speex_preprocess_run(preprocess_, cleaned_.data());
    std::transform(cleaned_.begin(), cleaned_.end(), microphone.begin(),
                   [](short sample) { return static_cast<float>(sample) / 32768.0f; });
}

} // namespace tovi::callaudio
