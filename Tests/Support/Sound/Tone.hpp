#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tovi::testing {

// Interleaved float samples of a sine tone per channel, at `amplitude` (full scale 1), starting at phase 0.
std::vector<float> toneSamples(std::span<const double> frequencies, double amplitude, int sampleRate,
                               std::size_t frames);

struct ToneMeasure {
    double frequency; // Hz, from the rising zero crossings
    double rms;       // root mean square, full scale 1
};

// Measures one channel of interleaved samples.
ToneMeasure measureTone(std::span<const float> samples, int channels, int channel, int sampleRate);

// The samples from the first frame in which any channel is audible (above -60 dBFS); empty when none is.
std::span<const float> fromOnset(std::span<const float> samples, int channels);

} // namespace tovi::testing
