/*
 * Decodes length-led H.264 or HEVC frames back through libavcodec, copies each picture's three
 * planes into tightly packed buffers, and counts every decoder error. It also converts frames to
 * Annex B and runs ffprobe. The constructor sets up the decoder from the configuration record.
 * decode sends one packet and drains what is ready, and finish flushes the rest; both go through
 * receive. Context holds the libavcodec objects, so a throw in the constructor body still frees
 * them through the already built unique_ptr.
 */
#include "VideoCheck.hpp"

#include "Subprocess.hpp"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

// libx265 3.5 does not free some of what x265_encoder_open allocates (copies of the parameters and the frame
// filters' buffers) when the encoder is closed. The tests that decode back what it made link this file, so the
// leak checker is told to leave that library's allocations alone, and only those.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace tovi::testing {

struct VideoCheck::Context {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Context() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
};

VideoCheck::VideoCheck(const std::string& codec, const std::vector<std::uint8_t>& configuration)
    : context_(std::make_unique<Context>()) {
    // Decoder messages are kept off the test output; problems are counted in errors_ instead.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* decoder = avcodec_find_decoder_by_name(codec.c_str());
    if (decoder == nullptr) {
        throw std::runtime_error("no decoder " + codec);
    }
    context_->codec = avcodec_alloc_context3(decoder);
    context_->codec->thread_count = 1;
    context_->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // With these flags, damage the decoder detects fails the call rather than being concealed, so
    // it reaches errors_.
    context_->codec->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    // libavcodec expects extradata followed by AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes, which
    // av_mallocz supplies. The codec context then owns this buffer and frees it with itself.
    context_->codec->extradata =
        static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context_->codec->extradata, configuration.data(), configuration.size());
    context_->codec->extradata_size = static_cast<int>(configuration.size());
    if (avcodec_open2(context_->codec, decoder, nullptr) < 0) {
        throw std::runtime_error("the decoder refused the configuration record");
    }
    context_->packet = av_packet_alloc();
    context_->frame = av_frame_alloc();
}

VideoCheck::~VideoCheck() = default;

std::vector<DecodedPicture> VideoCheck::decode(const std::vector<std::uint8_t>& frame, std::int64_t time) {
    // Releases the previous packet's data before av_new_packet allocates a fresh buffer of
    // frame.size() bytes.
    av_packet_unref(context_->packet);
    if (av_new_packet(context_->packet, static_cast<int>(frame.size())) < 0) {
        throw std::runtime_error("no packet");
    }
    std::memcpy(context_->packet->data, frame.data(), frame.size());
    context_->packet->pts = time;
    // A refused packet is counted, but receive still runs, so pictures already decoded are not
    // lost.
    if (avcodec_send_packet(context_->codec, context_->packet) < 0) {
        ++errors_;
    }
    return receive();
}

std::vector<DecodedPicture> VideoCheck::finish() {
    // A null packet starts draining: receive then answers every picture still held until
    // AVERROR_EOF.
    avcodec_send_packet(context_->codec, nullptr);
    return receive();
}

std::vector<DecodedPicture> VideoCheck::receive() {
    std::vector<DecodedPicture> pictures;
    for (;;) {
        const int status = avcodec_receive_frame(context_->codec, context_->frame);
        // EAGAIN means more input is needed and EOF means draining is done; neither one is an
        // error.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
            return pictures;
        }
        if (status < 0) {
            ++errors_;
            return pictures;
        }
        const AVFrame& frame = *context_->frame;
        // A picture can decode and still carry error or corruption flags; it is answered but
        // counted.
        if (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            ++errors_;
        }
        DecodedPicture picture;
        picture.width = frame.width;
        picture.height = frame.height;
        picture.key = frame.key_frame != 0;
        picture.time = frame.pts;
        picture.matrix = frame.colorspace;
        picture.range = frame.color_range;
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma planes are taken at half size rounded up (4:2:0). For example, a 33x17
            // picture gives a 33x17 luma plane and 17x9 chroma planes.
            const int width = plane == 0 ? frame.width : (frame.width + 1) / 2;
            const int height = plane == 0 ? frame.height : (frame.height + 1) / 2;
            auto& bytes = picture.planes[plane];
            bytes.resize(static_cast<std::size_t>(width) * height);
            // The copy goes row by row because linesize can exceed the width. The packed result is
            // what DecodedPicture's accessors index.
            for (int row = 0; row < height; ++row) {
                std::memcpy(bytes.data() + static_cast<std::size_t>(row) * width,
                            frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane],
                            width);
            }
        }
        pictures.push_back(std::move(picture));
        // Releases the decoder's buffers before the frame is reused by the next
        // avcodec_receive_frame.
        av_frame_unref(context_->frame);
    }
}

// Each unit is a 4-byte big-endian length followed by that many bytes. For example, 00 00 00 02 AA
// BB becomes 00 00 00 01 AA BB.
std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& lengthLed) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    // A tail of 1 to 3 bytes ends the loop and is caught by the check after it.
    while (at + 4 <= lengthLed.size()) {
        const std::size_t length = static_cast<std::size_t>(lengthLed[at]) << 24 |
                                   static_cast<std::size_t>(lengthLed[at + 1]) << 16 |
                                   static_cast<std::size_t>(lengthLed[at + 2]) << 8 | lengthLed[at + 3];
        at += 4;
        if (at + length > lengthLed.size()) {
            throw std::runtime_error("a NAL unit runs past the end of its frame");
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), lengthLed.begin() + static_cast<std::ptrdiff_t>(at),
                   lengthLed.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    if (at != lengthLed.size()) {
        throw std::runtime_error("bytes left after the last NAL unit");
    }
    return out;
}

std::string ffprobe(const std::vector<std::string>& arguments) {
    Subprocess::Options options;
    options.arguments = {"-v", "error"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.pipeStandardInput = false;
    auto result = Subprocess::run("/usr/bin/ffprobe", options);
    // Any error output fails the call even with status 0, since `-v error` leaves only errors on
    // stderr.
    if (result.status != 0 || !result.error.empty()) {
        throw std::runtime_error("ffprobe failed (" + std::to_string(result.status) + "): " + result.error);
    }
    return result.output;
}

} // namespace tovi::testing
