/*
 * Encodes interleaved float audio into AAC-LC with libavcodec's "aac" encoder and hands the bytes
 * of each finished packet to a callback. The constructor opens the encoder and allocates one
 * planar frame of the encoder's own frame size. encode de-interleaves incoming samples into that
 * frame, so a call may end with a partly filled frame that the next call completes. Each full
 * frame is stamped with a time counted in sample frames and sent, and the encoder's ready packets
 * are drained before filling goes on.
 */
#include "Platform/Media/LibavAacEncoder.hpp"

#include "Platform/Media/Libav.hpp"

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace tovi::media {

// The state kept between encode calls; nextTime is the pts of the next frame in the 1/sampleRate
// time base, so it grows by frameSize for each frame sent.
struct LibavAacEncoder::Codec {
    libav::Context context;
    libav::Frame frame;
    libav::Packet packet{av_packet_alloc()};
    int channels = 0;
    int frameSize = 0;
    int filled = 0; // sample frames already in `frame`
    std::int64_t nextTime = 0;

    // Takes packets until avcodec_receive_packet returns nonzero, which is EAGAIN when the encoder
    // needs more input. Each packet's bytes are valid only during handOver, because the packet is
    // then unreferenced so it can be reused.
    void receivePackets(const Packet& handOver) {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            handOver(std::span(reinterpret_cast<const std::byte*>(packet->data),
                               static_cast<std::size_t>(packet->size)));
            av_packet_unref(packet.get());
        }
    }
};

LibavAacEncoder::LibavAacEncoder(AacSettings settings) : codec_(std::make_unique<Codec>()) {
    libav::silenceLogging();
    if (settings.channels < 1) {
        throw AacError("the aac encoder refused " + std::to_string(settings.channels) + " channels");
    }
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (aac == nullptr) {
        throw AacError("libavcodec has no aac encoder");
    }
    codec_->context.reset(avcodec_alloc_context3(aac));
    if (!codec_->context || !codec_->packet) {
        throw AacError("no memory for the aac encoder");
    }
    AVCodecContext& context = *codec_->context;
    // Planar float gives one buffer per channel, and encode fills those buffers by
    // de-interleaving.
    context.sample_fmt = AV_SAMPLE_FMT_FLTP;
    context.sample_rate = settings.sampleRate;
    av_channel_layout_default(&context.ch_layout, settings.channels);
    context.bit_rate = settings.bitRate;
    context.profile = FF_PROFILE_AAC_LOW;
    // std::max keeps the denominator nonzero when sampleRate is 0, so avcodec_open2 is the one
    // that refuses it.
    context.time_base = AVRational{1, std::max(settings.sampleRate, 1)};
    context.thread_count = 1;
    if (const int opened = avcodec_open2(&context, aac, nullptr); opened < 0) {
        throw AacError("the aac encoder refused " + std::to_string(settings.sampleRate) + " Hz, " +
                       std::to_string(settings.channels) + " channels, " + std::to_string(settings.bitRate) +
                       " bit/s: " + libav::errorText(opened));
    }
    codec_->channels = settings.channels;
    // frame_size is only known once the encoder is open, and it sets how many sample frames each
    // sent frame must hold.
    codec_->frameSize = context.frame_size;

    codec_->frame.reset(av_frame_alloc());
    if (!codec_->frame) {
        throw AacError("no memory for the aac encoder");
    }
    AVFrame& frame = *codec_->frame;
    frame.format = context.sample_fmt;
    frame.sample_rate = context.sample_rate;
    frame.nb_samples = codec_->frameSize;
    if (av_channel_layout_copy(&frame.ch_layout, &context.ch_layout) < 0 ||
        av_frame_get_buffer(&frame, 0) < 0) {
        throw AacError("no memory for the aac encoder");
    }
}

LibavAacEncoder::~LibavAacEncoder() = default;

void LibavAacEncoder::encode(std::span<const float> samples, const Packet& packet) {
    Codec& codec = *codec_;
    const auto channels = static_cast<std::size_t>(codec.channels);
    // A trailing partial sample frame is ignored: 7 floats over 2 channels make 3 sample frames.
    const std::size_t frames = samples.size() / channels;
    std::size_t done = 0;
    while (done < frames) {
        // The encoder may still hold a reference to the buffer it was last given.
        if (codec.filled == 0 && av_frame_make_writable(codec.frame.get()) < 0) {
            return;
        }
        // With frameSize 1024, filled 1000 and 100 frames left, 24 are taken to complete the
        // frame, and the other 76 start the next one.
        const std::size_t taken =
            std::min(static_cast<std::size_t>(codec.frameSize - codec.filled), frames - done);
        const float* from = samples.data() + done * channels;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            float* to = reinterpret_cast<float*>(codec.frame->extended_data[channel]) + codec.filled;
            for (std::size_t index = 0; index < taken; ++index) {
                to[index] = from[index * channels + channel];
            }
        }
        codec.filled += static_cast<int>(taken);
        done += taken;
        if (codec.filled == codec.frameSize) {
            codec.frame->pts = codec.nextTime;
            codec.nextTime += codec.frameSize;
            codec.filled = 0;
            // If the send fails, that frame is not encoded and no packets are drained for it.
            if (avcodec_send_frame(codec.context.get(), codec.frame.get()) == 0) {
                codec.receivePackets(packet);
            }
        }
    }
}

} // namespace tovi::media
