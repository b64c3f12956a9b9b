/*
 * Makes interleaved sine tones and measures the frequency and loudness of one channel of
 * interleaved float audio. measureTone takes the frequency from the spacing of rising zero
 * crossings, placing each crossing between samples by linear interpolation, so its estimate is
 * finer than one sample. fromOnset drops the leading silence, cut at a frame boundary, so that a
 * measurement can start where the sound starts.
 */
#include "Sound/Tone.hpp"

#include <cmath>
#include <numbers>

namespace tovi::testing {

// Channel c at frame f is amplitude × sin(2π·frequency·f / sampleRate); e.g. at 48,000 Hz, frame
// 12 of a 1000 Hz tone is at a quarter period and takes the full amplitude.
std::vector<float> toneSamples(std::span<const double> frequencies, double amplitude, int sampleRate,
                               std::size_t frames) {
    const std::size_t channels = frequencies.size();
    std::vector<float> samples(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double time = static_cast<double>(frame) / sampleRate;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            samples[frame * channels + channel] =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequencies[channel] * time));
        }
    }
    return samples;
}

ToneMeasure measureTone(std::span<const float> samples, int channels, int channel, int sampleRate) {
    const auto stride = static_cast<std::size_t>(channels);
    double energy = 0;
    std::size_t count = 0;
    double firstCrossing = -1;
    double lastCrossing = -1;
    std::size_t crossings = 0;
    float previous = 0;
    for (std::size_t index = static_cast<std::size_t>(channel); index < samples.size(); index += stride) {
        const float value = samples[index];
        energy += static_cast<double>(value) * value;
        // A rising crossing goes from a negative sample to one at or above zero; the first sample
        // has no predecessor, so it is skipped.
        if (count > 0 && previous < 0 && value >= 0) {
            // Where the line between the two samples meets zero, in samples.
            const double at = static_cast<double>(count - 1) + previous / (previous - value);
            if (crossings == 0) {
                firstCrossing = at;
            }
            lastCrossing = at;
            ++crossings;
        }
        previous = value;
        ++count;
    }
    ToneMeasure measure{0, 0};
    if (count > 0) {
        measure.rms = std::sqrt(energy / static_cast<double>(count));
    }
    // Between the first and the last crossing lie crossings-1 whole periods; e.g. 3 crossings at
    // 10.0 and 110.0 at 48,000 Hz give 2 × 48000 / 100 = 960 Hz. With fewer than two crossings the
    // frequency stays 0, and with no samples the rms does too.
    if (crossings > 1) {
        measure.frequency = static_cast<double>(crossings - 1) * sampleRate / (lastCrossing - firstCrossing);
    }
    return measure;
}

std::span<const float> fromOnset(std::span<const float> samples, int channels) {
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        // 1e-3 is -60 dBFS; the index is rounded down to the start of its frame, e.g. index 5 with
        // 2 channels gives 4.
        if (std::abs(samples[index]) > 1e-3f) {
            return samples.subspan(index - index % stride);
        }
    }
    return {};
}

} // namespace tovi::testing
