/*
 * Connects a sound capture to an AAC encoder and an output descriptor. start() first builds the
 * encoder, whose frames go to write(). It then registers handlers that encode the samples and
 * report readiness, failure or a stop as status lines. Every ending goes through the latch: status
 * 1 for failures, 2 when the capture stops.
 */
#include "ToviAudio/Capture.hpp"

#include "Platform/Process/Descriptor.hpp"

#include <cstring>
#include <string>

namespace tovi::audio {

Capture::Capture(sound::SoundCapture& sound, MakeConverter makeConverter, int output,
                 process::EndLatch& latch, process::LineWriter& status)
    : sound_(sound), makeConverter_(std::move(makeConverter)), output_(output), latch_(latch),
      status_(status) {}

void Capture::start() {
    try {
        // fail() does not return, so sound_.start below runs only once encoder_ holds an encoder.
        // The samples handler dereferences it without a check.
        encoder_.emplace(makeConverter_({sampleRate, channels, bitRate}), sampleRate, channels,
                         [this](std::span<const std::byte> frame) { write(frame); });
    } catch (const media::AacError& error) {
        fail(error.what());
    }
    sound_.start({
        .running =
            [this] {
                status_.write("READY rate=" + std::to_string(sampleRate) +
                              " channels=" + std::to_string(channels));
            },
        .samples = [this](std::span<const float> samples) { encoder_->encode(samples); },
        .failed = [this](const std::string& description) { fail(description); },
        .stopped =
            [this](const std::string& description) { latch_.end(2, status_, "STOPPED " + description); },
    });
}

void Capture::fail(std::string_view text) {
    latch_.end(1, status_, "ERROR " + std::string(text));
}

void Capture::write(std::span<const std::byte> frame) {
    // A reader that has gone away ends the process through SIGPIPE; any other failure leaves the stream cut.
    if (const int error = process::writeAll(output_, frame); error != 0) {
        // A write failure ends the process through the latch with status 1, so no further frames
        // follow a cut stream.
        fail("the sound can't be written: " + std::string(std::strerror(error)));
    }
}

} // namespace tovi::audio
