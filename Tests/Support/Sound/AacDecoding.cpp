/*
 * Decodes AAC through libavcodec into interleaved floats, and cuts ADTS byte streams into frames.
 * decodeAac sets up a decoder, with the AudioSpecificConfig as extradata when one is given. It
 * feeds the packets one at a time and drains every frame the decoder has ready after each, then
 * flushes with a null packet to drain the rest. The sample rate and channel count come from the
 * last frame decoded, and both stay 0 when no frame comes out. adtsFrames steps through the stream
 * by the 13-bit length in each ADTS header.
 */
#include "Sound/AacDecoding.hpp"

#include "Platform/Media/Libav.hpp"

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace tovi::testing {

DecodedSound decodeAac(const std::vector<Bytes>& packets, std::span<const std::uint8_t> config) {
    media::libav::silenceLogging();
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    media::libav::Context context(avcodec_alloc_context3(aac));
    if (!config.empty()) {
        // The buffer is zero-filled and padded by AV_INPUT_BUFFER_PADDING_SIZE, because libavcodec
        // may read past the end of extradata.
        context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(config.begin(), config.end(), context->extradata);
        context->extradata_size = static_cast<int>(config.size());
    }
    // This is only a request to the decoder, so takeFrames checks the format of each frame itself.
    context->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (avcodec_open2(context.get(), aac, nullptr) < 0) {
        throw std::runtime_error("the aac decoder did not open");
    }
    media::libav::Frame frame(av_frame_alloc());
    media::libav::Packet packet(av_packet_alloc());
    DecodedSound sound;
    // Receives until the decoder has nothing more to give, then turns each planar frame into
    // interleaved samples: with 2 channels, L0 R0 L1 R1 and so on, adding nb_samples × channels
    // values per frame.
    const auto takeFrames = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            if (frame->format != AV_SAMPLE_FMT_FLTP) {
                throw std::runtime_error("the aac decoder gave samples that are not planar float");
            }
            sound.sampleRate = frame->sample_rate;
            sound.channels = frame->ch_layout.nb_channels;
            for (int index = 0; index < frame->nb_samples; ++index) {
                for (int channel = 0; channel < sound.channels; ++channel) {
                    sound.samples.push_back(
                        reinterpret_cast<const float*>(frame->extended_data[channel])[index]);
                }
            }
        }
    };
    for (const Bytes& bytes : packets) {
        // av_new_packet allocates the payload with padding, and the packet is unreferenced after
        // each send, so it is reused empty for the next one.
        if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
            throw std::runtime_error("no memory for a packet");
        }
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::byte*>(packet->data));
        const int sent = avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0) {
            // The packet's index comes from its distance to the start of the vector.
            throw std::runtime_error("the aac decoder refused packet " +
                                     std::to_string(&bytes - packets.data()));
        }
        takeFrames();
    }
    // A null packet puts the decoder into draining, so the frames it still holds come out in the
    // last takeFrames().
    avcodec_send_packet(context.get(), nullptr);
    takeFrames();
    return sound;
}

std::vector<Bytes> adtsFrames(std::span<const std::byte> stream) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto byte = [&](std::size_t offset) { return std::to_integer<unsigned>(stream[at + offset]); };
        // Needs at least the 7 bytes of a header and the 12-bit sync word 0xFFF at the current
        // offset.
        if (stream.size() - at < 7 || byte(0) != 0xFF || (byte(1) & 0xF0) != 0xF0) {
            throw std::runtime_error("no ADTS header at byte " + std::to_string(at));
        }
        // The frame length, header included, is 13 bits: the low 2 bits of byte 3, all of byte 4
        // and the top 3 bits of byte 5; e.g. 0x01, 0x40, 0x20 give 2048 + 512 + 1 = 2561.
        const std::size_t length = (byte(3) & 3) << 11 | byte(4) << 3 | byte(5) >> 5;
        // A length under 7 would not move past the header; a length of 0 would loop forever.
        if (length < 7 || length > stream.size() - at) {
            throw std::runtime_error("the ADTS frame at byte " + std::to_string(at) + " runs past the end");
        }
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

} // namespace tovi::testing
