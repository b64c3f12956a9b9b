/*
 * Decodes H.264 in software with libavcodec and hands on each picture as its YUV planes plus a
 * 32BGRA buffer to fill. makeSession checks the format's bit depths and builds an avcC record from
 * its parameter sets as the decoder's extradata. It then opens a single-threaded, low-delay
 * decoder that fails on errors. The session sends each sample as one packet. When a sample comes
 * with a different format object, that format's parameter sets are written in front of it with the
 * same 4-byte lengths. Each frame the packet yields goes through show, which refuses damaged or
 * unsupported frames.
 */
#include "Platform/Media/LibavcodecDecompression.hpp"

#include "Platform/Media/Libav.hpp"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace tovi::media {

// These statuses are returned from the same functions as raw AVERROR codes, so they must be the
// very same numbers.
static_assert(status::invalidData == AVERROR_INVALIDDATA);
static_assert(status::notImplemented == AVERROR_PATCHWELCOME);

namespace {

// Every NAL unit, in samples and in in-band parameter sets, is preceded by a 4-byte big-endian
// length, and the avcC record announces this size.
constexpr int lengthBytes = 4;

struct MemoryFree {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
};

// Writes length big-endian over `bytes` bytes and advances out; higher bits are dropped, so 0x1234
// in 2 bytes gives 12 34.
void appendLength(std::uint8_t*& out, std::size_t length, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        *out++ = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

// The avcC record (ISO/IEC 14496-15 5.2.4.1) that tells libavcodec the parameter sets and 4-byte lengths.
// H264Format guarantees the counts and sizes fit its fields.
Bytes decoderConfiguration(const H264Format& format) {
    // Byte 0 of an SPS is its NAL header, so bytes 1 to 3 give the profile, the compatibility
    // flags and the level. The 7 counts the version, those three bytes, the length-size byte and
    // both count bytes.
    const Bytes& first = format.sequenceParameters.front();
    std::size_t size = 7;
    for (const auto& unit : format.sequenceParameters) {
        size += 2 + unit.size();
    }
    for (const auto& unit : format.pictureParameters) {
        size += 2 + unit.size();
    }
    Bytes record(size);
    // After the version and profile bytes comes a byte whose low two bits are the length size
    // minus one (3 here) under set reserved bits. The SPS count follows in five bits under three
    // set reserved bits.
    std::uint8_t* out = record.data();
    *out++ = 1;
    *out++ = first[1];
    *out++ = first[2];
    *out++ = first[3];
    *out++ = 0xFC | (lengthBytes - 1);
    *out++ = static_cast<std::uint8_t>(0xE0 | format.sequenceParameters.size());
    for (const auto& unit : format.sequenceParameters) {
        appendLength(out, unit.size(), 2);
        out = std::copy(unit.begin(), unit.end(), out);
    }
    *out++ = static_cast<std::uint8_t>(format.pictureParameters.size());
    for (const auto& unit : format.pictureParameters) {
        appendLength(out, unit.size(), 2);
        out = std::copy(unit.begin(), unit.end(), out);
    }
    return record;
}

// Accepts only matching luma and chroma depths, either 8-bit or 10-bit 4:2:0 (chromaFormat 1).
bool canConvert(const H264Format& format) {
    if (format.lumaBitDepth != format.chromaBitDepth) {
        return false;
    }
    return format.lumaBitDepth == 8 || (format.lumaBitDepth == 10 && format.chromaFormat == 1);
}

bool describe(const AVFrame& frame, YuvPicture& picture) {
    bool fullRange = frame.color_range == AVCOL_RANGE_JPEG;
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
        fullRange = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
        picture.layout = YuvLayout::i420;
        break;
    case AV_PIX_FMT_YUVJ422P:
        fullRange = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
        picture.layout = YuvLayout::i422;
        break;
    case AV_PIX_FMT_YUVJ444P:
        fullRange = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
        picture.layout = YuvLayout::i444;
        break;
    case AV_PIX_FMT_YUV420P10LE:
        picture.layout = YuvLayout::i420p10;
        break;
    default:
        return false;
    }
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        picture.matrix = ColourMatrix::bt709;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        picture.matrix = ColourMatrix::bt2020;
        break;
    default:
        picture.matrix = ColourMatrix::bt601;
        break;
    }
    picture.fullRange = fullRange;
    picture.width = frame.width;
    picture.height = frame.height;
    for (int i = 0; i < 3; ++i) {
        picture.planes[i] = frame.data[i];
        picture.rowBytes[i] = frame.linesize[i];
    }
    return true;
}

// Owns one decoder context, a frame and a packet reused for every sample, and the picture memory.
// ready() must be checked after construction, because either allocation may have failed.
class LibavcodecSession final : public H264DecompressionSession {
public:
    LibavcodecSession(libav::Context context, std::shared_ptr<const H264Format> format)
        : context_(std::move(context)), frame_(av_frame_alloc()), packet_(av_packet_alloc()),
          format_(std::move(format)) {}

    bool ready() const { return frame_ && packet_; }

    bool canAccept(const H264Format& format) const override { return format_->canShareSessionWith(format); }

    std::int32_t decode(const std::shared_ptr<const H264Format>& format, std::span<const std::uint8_t> sample,
                        std::int64_t time, const PictureHandler& onPicture) override {
        // Formats are compared by pointer: an equal format in another object counts as new, and
        // its parameter sets are sent again.
        const bool inBand = format != format_;
        std::size_t size = sample.size();
        if (inBand) {
            size += unitsSize(format->sequenceParameters) + unitsSize(format->pictureParameters);
        }
        // av_new_packet takes an int and adds padding, so the size must leave room for that
        // padding below INT32_MAX.
        if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            return status::invalidData;
        }
        if (const int made = av_new_packet(packet_.get(), static_cast<int>(size)); made < 0) {
            return made;
        }
        std::uint8_t* out = packet_->data;
        if (inBand) {
            out = appendUnits(out, format->sequenceParameters);
            out = appendUnits(out, format->pictureParameters);
        }
        if (!sample.empty()) {
            std::memcpy(out, sample.data(), sample.size());
        }
        packet_->pts = time;
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        // The packet is emptied whether or not it was sent, ready for the next call.
        av_packet_unref(packet_.get());
        if (sent < 0) {
            return sent;
        }
        // format_ moves on only once the decoder has taken the packet, so after a refused sample
        // the next one sends the parameter sets again.
        if (inBand) {
            format_ = format;
        }
        std::int32_t result = 0;
        // Drains every frame this packet yields. A refusal from show does not stop the loop, so
        // later frames are still shown and the last nonzero status is returned. Any receive error
        // other than EAGAIN ends the loop with that code.
        for (;;) {
            const int received = avcodec_receive_frame(context_.get(), frame_.get());
            if (received == AVERROR(EAGAIN)) {
                break;
            }
            if (received < 0) {
                result = received;
                break;
            }
            const std::int32_t shown = show(onPicture);
            av_frame_unref(frame_.get());
            if (shown != 0) {
                result = shown;
            }
        }
        return result;
    }

    std::string decoderName() const override { return "libavcodec in software"; }

private:
    static std::size_t unitsSize(const std::vector<Bytes>& units) {
        std::size_t size = 0;
        for (const auto& unit : units) {
            size += lengthBytes + unit.size();
        }
        return size;
    }

    static std::uint8_t* appendUnits(std::uint8_t* out, const std::vector<Bytes>& units) {
        for (const auto& unit : units) {
            appendLength(out, unit.size(), lengthBytes);
            out = std::copy(unit.begin(), unit.end(), out);
        }
        return out;
    }

    // Hands one received frame on; a frame with decoding errors is a refusal, never shown. Its planes go as
    // they are, with memory for their 32BGRA form: readers convert what they need, where they need it.
    std::int32_t show(const PictureHandler& onPicture) {
        const AVFrame& frame = *frame_;
        if (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            return status::invalidData;
        }
        YuvPicture yuv;
        if (!describe(frame, yuv)) {
            return status::notImplemented;
        }
        const PixelTarget memory = pictureMemory(frame.width, frame.height);
        if (memory.pixels == nullptr) {
            return AVERROR(ENOMEM);
        }
        if (frame.width < 1 || frame.height < 1) {
            return status::invalidData;
        }
        onPicture(DecodedPicture(yuv, memory));
        return 0;
    }

    // One picture's memory, kept from picture to picture and grown when a larger one comes.
    PixelTarget pictureMemory(int width, int height) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        const std::size_t needed = rowBytes * static_cast<std::size_t>(height);
        if (needed > pictureCapacity_) {
            picture_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (needed + 63) / 64 * 64)));
            pictureCapacity_ = picture_ ? needed : 0;
        }
        return {picture_.get(), width, height, static_cast<std::ptrdiff_t>(rowBytes)};
    }

    libav::Context context_;
    libav::Frame frame_;
    libav::Packet packet_;
    std::shared_ptr<const H264Format> format_; // whose parameter sets the decoder has now
    std::unique_ptr<std::uint8_t, MemoryFree> picture_;
    std::size_t pictureCapacity_ = 0;
};

class LibavcodecDecompression final : public H264Decompression {
public:
    std::string name() const override { return "libavcodec"; }

    std::unique_ptr<H264DecompressionSession> makeSession(const std::shared_ptr<const H264Format>& format,
                                                          std::int32_t& status) override {
        libav::silenceLogging();
        if (!canConvert(*format)) {
            status = status::notImplemented;
            return nullptr;
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            status = AVERROR_DECODER_NOT_FOUND;
            return nullptr;
        }
        libav::Context context(avcodec_alloc_context3(codec));
        if (!context) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        // Frame threads would hold pictures back; every picture must come out of the call that fed it.
        context->thread_count = 1;
        context->thread_type = 0;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
        // A damaged picture is refused and answered with a key-frame request, never shown concealed.
        context->err_recognition = AV_EF_EXPLODE;
        const Bytes configuration = decoderConfiguration(*format);
        // libavcodec reads past the end of extradata, so the padding is allocated too and zeroed.
        // Once assigned, extradata belongs to the context and is freed with it, also on the early
        // returns below.
        context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        std::memcpy(context->extradata, configuration.data(), configuration.size());
        context->extradata_size = static_cast<int>(configuration.size());
        if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0) {
            status = opened;
            return nullptr;
        }
        auto session = std::make_unique<LibavcodecSession>(std::move(context), format);
        if (!session->ready()) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        status = 0;
        return session;
    }
};

} // namespace

// One instance for the whole program, made on first use.
H264Decompression& libavcodecDecompression() {
    static LibavcodecDecompression decompression;
    return decompression;
}

} // namespace tovi::media
