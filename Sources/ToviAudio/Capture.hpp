#pragma once

#include "Platform/Media/AacEncoder.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Sound/SoundCapture.hpp"
#include "ToviAudio/Encoder.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tovi::audio {

inline constexpr int sampleRate = 48000; // Hz
inline constexpr int channels = 2;
inline constexpr int bitRate = 128000; // bit/s

// The computer's sound as AAC-LC in ADTS frames on an output descriptor, with status lines: "READY" once the
// sound is captured, "ERROR" (status 1) when it cannot be, "STOPPED" (status 2) when the system ends it.
class Capture final {
public:
    using MakeConverter = std::function<std::unique_ptr<media::AacEncoder>(media::AacSettings)>;

    // `sound` delivers its samples on the queue where encoding and every output write happen.
    Capture(sound::SoundCapture& sound, MakeConverter makeConverter, int output, process::EndLatch& latch,
            process::LineWriter& status);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Makes the encoder and starts the sound capture; what follows comes through the capture's handlers.
    void start();

private:
    [[noreturn]] void fail(std::string_view text);
    void write(std::span<const std::byte> frame);

    sound::SoundCapture& sound_;
    MakeConverter makeConverter_;
    int output_;
    process::EndLatch& latch_;
    process::LineWriter& status_;
    std::optional<Encoder> encoder_;
};

} // namespace tovi::audio
