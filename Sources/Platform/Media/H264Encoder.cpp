#include "Platform/Media/H264Encoder.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace tovi::media {

namespace {

struct CloseEncoder {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

// The NAL units of one x264 call without their 4-byte length field, as the parameter sets are kept.
Bytes withoutLength(const x264_nal_t& nal) {
    constexpr int lengthSize = 4;
    if (nal.i_payload <= lengthSize) {
        return {};
    }
    return Bytes(nal.p_payload + lengthSize, nal.p_payload + nal.i_payload);
}

class H264Encoder final : public VideoEncoder {
public:
    explicit H264Encoder(const VideoEncoderSettings& settings)
        : openedFps_(settings.fps), fps_(settings.fps), bitrate_(settings.bitrate) {
        x264_param_default_preset(&param_, "ultrafast", "zerolatency");
        param_.i_log_level = X264_LOG_NONE;
        param_.i_csp = X264_CSP_I420;
        param_.i_width = settings.width;
        param_.i_height = settings.height;
        // The rate control counts frames at the opening rate; later rates are met by scaling the bit rate.
        param_.i_fps_num = static_cast<std::uint32_t>(settings.fps);
        param_.i_fps_den = 1;
        param_.i_timebase_num = 1;
        param_.i_timebase_den = 1000;
        // Variable-rate input would hold every frame back by one to learn its duration.
        param_.b_vfr_input = 0;
        // One thread encodes 1280 x 720 in a few milliseconds at this preset; larger pictures get a slice per
        // thread, up to four, so that a picture never takes longer than a frame interval.
        const double area = static_cast<double>(settings.width) * settings.height;
        param_.i_threads = std::clamp(static_cast<int>(std::ceil(area / (1280.0 * 720.0))), 1, 4);
        param_.b_sliced_threads = 1;
        param_.i_keyint_max = std::max(1, settings.keyframeIntervalFrames);
        param_.i_scenecut_threshold = 0;
        param_.b_intra_refresh = 0;
        // ultrafast alone turns CABAC off, which makes the stream Baseline.
        param_.b_cabac = 1;
        param_.b_repeat_headers = 0;
        param_.b_annexb = 0;
        param_.vui.i_colorprim = 1; // BT.709
        param_.vui.i_transfer = 1;
        param_.vui.i_colmatrix = 1;
        param_.vui.b_fullrange = 0;
        param_.rc.i_rc_method = X264_RC_ABR;
        applyRate(param_);
        if (x264_param_apply_profile(&param_, "main") < 0) {
            throw VideoEncoderError("x264 has no Main profile", -1);
        }
        encoder_.reset(x264_encoder_open(&param_));
        if (!encoder_) {
            throw VideoEncoderError("x264 refused the settings", -1);
        }
        x264_encoder_parameters(encoder_.get(), &param_);
        readParameterSets();
    }

    std::optional<EncodedPicture> encode(const I420Picture& picture, std::int64_t time, bool key) override {
        x264_picture_t input;
        x264_picture_init(&input);
        input.img.i_csp = X264_CSP_I420;
        input.img.i_plane = 3;
        for (int index = 0; index < 3; ++index) {
            // x264 only reads the planes.
            input.img.plane[index] = const_cast<std::uint8_t*>(picture.plane(index));
            input.img.i_stride[index] = picture.stride(index);
        }
        input.i_pts = time;
        input.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
        return take(&input);
    }

    std::vector<EncodedPicture> flush() override {
        std::vector<EncodedPicture> held;
        while (x264_encoder_delayed_frames(encoder_.get()) > 0) {
            if (auto picture = take(nullptr)) {
                held.push_back(std::move(*picture));
            } else {
                break;
            }
        }
        return held;
    }

    void setBitrate(std::int64_t bitsPerSecond) override {
        bitrate_ = bitsPerSecond;
        reconfigure();
    }

    void setFrameRate(int fps) override {
        fps_ = fps;
        reconfigure();
    }

    bool lowLatency() const override { return true; }

private:
    // Constant bit rate: x264 only takes a new average rate later when the buffer's rate equals it. The
    // frame-rate scaling keeps the bits per second when frames come faster or slower than at the opening.
    void applyRate(x264_param_t& param) const {
        const double perSecond = static_cast<double>(bitrate_) * openedFps_ / fps_;
        const int kilobits = static_cast<int>(std::clamp(std::llround(perSecond / 1000.0), 1LL, 2000000LL));
        param.rc.i_bitrate = kilobits;
        param.rc.i_vbv_max_bitrate = kilobits;
        param.rc.i_vbv_buffer_size = kilobits;
    }

    void reconfigure() {
        x264_param_t param = param_;
        applyRate(param);
        // A refused change leaves the old rate in place, which is the best the stream can do.
        if (x264_encoder_reconfig(encoder_.get(), &param) == 0) {
            param_ = param;
        }
    }

    void readParameterSets() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_.get(), &nals, &count) < 0) {
            throw VideoEncoderError("x264 gave no parameter sets", -1);
        }
        auto sets = std::make_shared<ParameterSets>();
        sets->codec = VideoCodec::h264;
        for (int index = 0; index < count; ++index) {
            if (nals[index].i_type == NAL_SPS) {
                sets->sps.push_back(withoutLength(nals[index]));
            } else if (nals[index].i_type == NAL_PPS) {
                sets->pps.push_back(withoutLength(nals[index]));
            }
        }
        parameterSets_ = std::move(sets);
    }

    std::optional<EncodedPicture> take(x264_picture_t* input) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t output;
        const int size = x264_encoder_encode(encoder_.get(), &nals, &count, input, &output);
        if (size < 0) {
            throw VideoEncoderError("x264 refused a frame", size);
        }
        if (size == 0 || count == 0) {
            return std::nullopt;
        }
        // x264 writes the payloads of one call one after another.
        EncodedPicture encoded;
        encoded.data.assign(nals[0].p_payload, nals[0].p_payload + size);
        encoded.time = output.i_pts;
        encoded.key = output.b_keyframe != 0;
        encoded.parameterSets = parameterSets_;
        return encoded;
    }

    int openedFps_;
    int fps_;
    std::int64_t bitrate_;
    x264_param_t param_{};
    std::unique_ptr<x264_t, CloseEncoder> encoder_;
    std::shared_ptr<const ParameterSets> parameterSets_;
};

} // namespace

std::unique_ptr<VideoEncoder> openH264Encoder(const VideoEncoderSettings& settings) {
    return std::make_unique<H264Encoder>(settings);
}

} // namespace tovi::media
