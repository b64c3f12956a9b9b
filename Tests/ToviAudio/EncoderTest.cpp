#include "ToviAudio/Encoder.hpp"

#include "ToviAudio/AdtsHeader.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using tovi::audio::Encoder;

namespace {

using Bytes = std::vector<std::byte>;

Bytes packetOf(std::size_t length) {
    Bytes packet(length);
    for (std::size_t index = 0; index < length; ++index) {
        packet[index] = static_cast<std::byte>(index * 7 + 1);
    }
    return packet;
}

// Hands out the packets it is told to, whatever samples it is given, and keeps the samples.
class ScriptedConverter final : public tovi::media::AacEncoder {
public:
    explicit ScriptedConverter(std::vector<Bytes> packets) : packets_(std::move(packets)) {}

    void encode(std::span<const float> samples, const Packet& packet) override {
        given.insert(given.end(), samples.begin(), samples.end());
        for (const Bytes& made : packets_) {
            packet(made);
        }
    }

    std::vector<float> given;

private:
    std::vector<Bytes> packets_;
};

Bytes frameOf(const Bytes& packet) {
    const tovi::audio::AdtsHeader header = tovi::audio::adtsHeader(packet.size(), 48000, 2).value();
    Bytes frame = packet;
    frame.insert(frame.begin(), header.begin(), header.end());
    return frame;
}

} // namespace

TEST(Encoder, WritesEveryPacketItsHeaderCanDescribeAsOneFrame) {
    const Bytes small = packetOf(371);
    const Bytes largest = packetOf(8184);
    const Bytes tooLong = packetOf(8185);
    const Bytes tiny = packetOf(5);
    auto converter =
        std::make_unique<ScriptedConverter>(std::vector<Bytes>{small, {}, largest, tooLong, tiny});
    ScriptedConverter& script = *converter;
    std::vector<Bytes> writes;
    Encoder encoder(std::move(converter), 48000, 2, [&](std::span<const std::byte> frame) {
        writes.emplace_back(frame.begin(), frame.end());
    });
    const std::vector<float> samples{0.25f, -0.25f, 0.5f, -0.5f};

    encoder.encode(samples);

    EXPECT_EQ(script.given, samples);
    // The empty packet makes no frame; the one too long for a header is left out, and the stream goes on.
    EXPECT_EQ(writes, (std::vector<Bytes>{frameOf(small), frameOf(largest), frameOf(tiny)}));
}
