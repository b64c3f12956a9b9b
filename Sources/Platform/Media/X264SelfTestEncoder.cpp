/*
 * Wraps libx264 behind the self-test encoder interfaces. makeEncoder configures and opens one
 * encoder, reads its SPS and PPS once, and hands both to an X264Encoder together with an I420
 * picture allocated for it. Each encode() converts the 32BGRA picture into that reused picture
 * with libyuv and passes it to run(). run() joins the units that come out into one sample carrying
 * the stored parameter sets. complete() drains the frames the encoder still holds.
 * x264SelfTestEncoders() hands every caller the same stateless factory.
 */
#include "Platform/Media/X264SelfTestEncoder.hpp"

#include <cstdarg>
#include <libyuv/convert_from_argb.h>

extern "C" {
#include <x264.h>
}

namespace tovi::media {

namespace {

// The length prefix each unit carries when b_annexb is off; it is stripped from the parameter
// sets.
constexpr int lengthBytes = 4;
constexpr std::int32_t failed = -1; // x264 gives no status of its own when it cannot be set up

void quiet(void*, int, const char*, va_list) {}

struct EncoderClose {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

class X264Encoder final : public SelfTestEncoder {
public:
    X264Encoder(x264_t* encoder, std::vector<Bytes> parameterSets, int width, int height)
        : encoder_(encoder), parameterSets_(std::move(parameterSets)), width_(width), height_(height) {}

    // Only a picture that x264_picture_alloc filled is cleaned; encoder_ closes afterwards through
    // EncoderClose.
    ~X264Encoder() override {
        if (allocated_) {
            x264_picture_clean(&picture_);
        }
    }

    // Must succeed before encode(): the planes written there come from it, and makeEncoder drops
    // the encoder when it fails.
    bool allocate() {
        allocated_ = x264_picture_alloc(&picture_, X264_CSP_I420, width_, height_) == 0;
        return allocated_;
    }

    std::int32_t encode(const PixelBuffer& picture, std::int64_t time, bool forceKey,
                        std::vector<EncodedSample>& samples) override {
        // The planes were allocated for width_ × height_, so any other size is refused.
        if (picture.width != width_ || picture.height != height_) {
            return failed;
        }
        auto& image = picture_.img;
        if (libyuv::ARGBToI420(picture.pixels, static_cast<int>(picture.rowBytes), image.plane[0],
                               image.i_stride[0], image.plane[1], image.i_stride[1], image.plane[2],
                               image.i_stride[2], width_, height_) != 0) {
            return failed;
        }
        // The timebase is 1/fps, so `time` counts frames.
        picture_.i_pts = time;
        // With scene cuts off, AUTO leaves key frames to the start and to the 600-frame limit.
        picture_.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
        return run(&picture_, samples);
    }

    std::int32_t complete(std::vector<EncodedSample>& samples) override {
        // Stops at the first negative status.
        while (x264_encoder_delayed_frames(encoder_.get()) > 0) {
            if (const std::int32_t status = run(nullptr, samples); status != 0) {
                return status;
            }
        }
        return 0;
    }

private:
    // A null input asks x264 for held frames. A negative size is its error, zero means nothing
    // came out, and otherwise `output` describes the picture the units belong to.
    std::int32_t run(x264_picture_t* input, std::vector<EncodedSample>& samples) {
        x264_nal_t* units = nullptr;
        int count = 0;
        x264_picture_t output;
        const int size = x264_encoder_encode(encoder_.get(), &units, &count, input, &output);
        if (size < 0) {
            return size;
        }
        if (size > 0) {
            EncodedSample sample;
            sample.key = output.b_keyframe != 0;
            // Each sample carries its own copy of the stream's parameter sets.
            sample.parameterSets = parameterSets_;
            // With b_annexb off every payload already begins with its 4-byte length.
            for (int i = 0; i < count; ++i) {
                sample.data.insert(sample.data.end(), units[i].p_payload,
                                   units[i].p_payload + units[i].i_payload);
            }
            samples.push_back(std::move(sample));
        }
        return 0;
    }

    std::unique_ptr<x264_t, EncoderClose> encoder_;
    std::vector<Bytes> parameterSets_;
    int width_;
    int height_;
    x264_picture_t picture_{};
    bool allocated_ = false;
};

class X264Encoders final : public SelfTestEncoders {
public:
    std::string name() const override { return "libx264"; }

    std::unique_ptr<SelfTestEncoder> makeEncoder(int width, int height, int framesPerSecond,
                                                 std::int32_t& status) override {
        // The status stays failed until the end, so every early return reports -1.
        status = failed;
        x264_param_t parameters;
        // The preset and tune are the base; the fields after them override it.
        if (x264_param_default_preset(&parameters, "veryfast", "zerolatency") < 0) {
            return nullptr;
        }
        parameters.pf_log = quiet;
        parameters.i_log_level = X264_LOG_NONE;
        parameters.i_threads = 1;
        parameters.i_lookahead_threads = 1;
        parameters.b_sliced_threads = 0;
        parameters.i_width = width;
        parameters.i_height = height;
        parameters.i_csp = X264_CSP_I420;
        parameters.i_fps_num = static_cast<std::uint32_t>(framesPerSecond);
        parameters.i_fps_den = 1;
        parameters.i_timebase_num = 1;
        parameters.i_timebase_den = static_cast<std::uint32_t>(framesPerSecond);
        parameters.b_vfr_input = 0;
        parameters.i_keyint_max = 600;
        parameters.i_scenecut_threshold = 0;
        parameters.i_bframe = 0;
        parameters.rc.i_lookahead = 0;
        parameters.i_sync_lookahead = 0;
        // Length-prefixed units instead of start codes, and SPS/PPS left out of the frames, so
        // they travel only in EncodedSample::parameterSets.
        parameters.b_annexb = 0;
        parameters.b_repeat_headers = 0;
        // Applied after the settings so the profile's limits act on them.
        if (x264_param_apply_profile(&parameters, "high") < 0) {
            return nullptr;
        }
        x264_t* opened = x264_encoder_open(&parameters);
        if (opened == nullptr) {
            return nullptr;
        }
        // From here every failing return closes the encoder through the unique_ptr.
        std::unique_ptr<x264_t, EncoderClose> encoder(opened);
        x264_nal_t* units = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder.get(), &units, &count) < 0) {
            return nullptr;
        }
        std::vector<Bytes> parameterSets;
        // SPS before PPS, the order EncodedSample promises; units of other types, and any no
        // longer than the prefix, are dropped.
        for (int type : {NAL_SPS, NAL_PPS}) {
            for (int i = 0; i < count; ++i) {
                if (units[i].i_type == type && units[i].i_payload > lengthBytes) {
                    parameterSets.emplace_back(units[i].p_payload + lengthBytes,
                                               units[i].p_payload + units[i].i_payload);
                }
            }
        }
        // Ownership passes to X264Encoder; if allocate() fails, destroying `made` closes the
        // encoder.
        auto made = std::make_unique<X264Encoder>(encoder.release(), std::move(parameterSets), width, height);
        if (!made->allocate()) {
            return nullptr;
        }
        status = 0;
        return made;
    }
};

} // namespace

SelfTestEncoders& x264SelfTestEncoders() {
    // Built once on first use; C++ makes that initialisation safe across threads.
    static X264Encoders encoders;
    return encoders;
}

} // namespace tovi::media
