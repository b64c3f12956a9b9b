#pragma once

#include <cstddef>
#include <span>

struct SpeexResamplerState_;

namespace tovi::callaudio {

// One channel from one sample rate to another with speexdsp's resampler, keeping its state from call to call.
// Allocates nothing after construction; used by one thread at a time.
class Resampler final {
public:
    // Throws CallAudioError when speexdsp refuses the rates.
    Resampler(int fromRate, int toRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts all of `input` when `output` has room for it; answers how many samples were written.
    std::size_t process(std::span<const float> input, std::span<float> output);

private:
    SpeexResamplerState_* state_ = nullptr;
};

} // namespace tovi::callaudio
