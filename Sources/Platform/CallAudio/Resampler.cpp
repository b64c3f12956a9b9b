/*
 * Wraps one speexdsp resampler for a single channel, made for one pair of rates and kept across
 * calls so each block continues the filter where the last one ended.
 */
#include "Platform/CallAudio/Resampler.hpp"

#include "Platform/CallAudio/CallAudio.hpp"

#include <speex/speex_resampler.h>
#include <string>

namespace tovi::callaudio {

namespace {

// Speex's quality for voice calls: good enough for 8 and 16 kHz speech at little cost.
constexpr int quality = SPEEX_RESAMPLER_QUALITY_VOIP;

} // namespace

Resampler::Resampler(int fromRate, int toRate) {
    int error = 0;
    state_ = speex_resampler_init(1, static_cast<spx_uint32_t>(fromRate), static_cast<spx_uint32_t>(toRate),
                                  quality, &error);
    if (state_ == nullptr) {
        throw CallAudioError("speexdsp: no resampler from " + std::to_string(fromRate) + " Hz to " +
                             std::to_string(toRate) + " Hz: " + speex_resampler_strerror(error) + " (error " +
                             std::to_string(error) + ")");
    }
    // Drops the filter's startup delay, so the first output is signal rather than leading zeros.
    speex_resampler_skip_zeros(state_);
}

Resampler::~Resampler() {
    speex_resampler_destroy(state_);
}

std::size_t Resampler::process(std::span<const float> input, std::span<float> output) {
    auto taken = static_cast<spx_uint32_t>(input.size());
    auto given = static_cast<spx_uint32_t>(output.size());
    // On channel 0, taken and given go in as the buffer sizes and come back as the counts used and
    // written; only the written count is answered.
    speex_resampler_process_float(state_, 0, input.data(), &taken, output.data(), &given);
    return given;
}

} // namespace tovi::callaudio
