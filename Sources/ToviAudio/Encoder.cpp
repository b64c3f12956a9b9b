#include "ToviAudio/Encoder.hpp"

#include "ToviAudio/AdtsHeader.hpp"

namespace tovi::audio {

Encoder::Encoder(std::unique_ptr<media::AacEncoder> converter, int sampleRate, int channels, Write write)
    : converter_(std::move(converter)), sampleRate_(sampleRate), channels_(channels),
      write_(std::move(write)) {}

void Encoder::encode(std::span<const float> samples) {
    converter_->encode(samples, [this](std::span<const std::byte> packet) {
        // A packet the header cannot describe would make a reader lose its way in every later frame.
        const auto header = adtsHeader(packet.size(), sampleRate_, channels_);
        if (packet.empty() || !header) {
            return;
        }
        frame_.assign(header->begin(), header->end());
        frame_.insert(frame_.end(), packet.begin(), packet.end());
        write_(frame_);
    });
}

} // namespace tovi::audio
