#include "Platform/Media/HevcEncoder.hpp"

#include "Platform/Media/QuantiserControl.hpp"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <x265.h>
}

namespace tovi::media {

namespace {

// NAL unit types of HEVC (ITU-T H.265, table 7-1).
constexpr int vpsType = 32;
constexpr int spsType = 33;
constexpr int ppsType = 34;
constexpr int firstIrapType = 16;
constexpr int lastIrapType = 23;

constexpr int lengthSize = 4;

class HevcEncoder final : public VideoEncoder {
public:
    explicit HevcEncoder(const VideoEncoderSettings& settings)
        : api_(x265_api_get(8)), control_(settings.width, settings.height, settings.bitrate, settings.fps) {
        if (api_ == nullptr) {
            throw VideoEncoderError("x265 has no 8-bit encoder", -1);
        }
        param_ = api_->param_alloc();
        if (param_ == nullptr || api_->param_default_preset(param_, "ultrafast", "zerolatency") < 0) {
            close();
            throw VideoEncoderError("x265 has no ultrafast preset", -1);
        }
        param_->logLevel = X265_LOG_NONE;
        param_->bEmitInfoSEI = 0;
        param_->sourceWidth = settings.width;
        param_->sourceHeight = settings.height;
        param_->internalCsp = X265_CSP_I420;
        param_->fpsNum = static_cast<std::uint32_t>(settings.fps);
        param_->fpsDenom = 1;
        // Frames are encoded one at a time (more would hold frames back), each by wavefront rows on a small
        // pool: about one thread per 640 x 360 of picture, at most eight, so that a live picture keeps up.
        const double area = static_cast<double>(settings.width) * settings.height;
        pool_ = std::to_string(std::clamp(static_cast<int>(std::ceil(area / (640.0 * 360.0))), 1, 8));
        param_->numaPools = pool_.c_str();
        param_->frameNumThreads = 1;
        param_->bRepeatHeaders = 0;
        param_->bAnnexB = 0;
        param_->keyframeMax = std::max(1, settings.keyframeIntervalFrames);
        param_->bOpenGOP = 0;
        param_->scenecutThreshold = 0;
        param_->bframes = 0;
        param_->rc.rateControlMode = X265_RC_CQP;
        param_->rc.qp = control_.quantiser(true);
        param_->vui.bEnableVideoSignalTypePresentFlag = 1;
        param_->vui.videoFormat = 5; // unspecified
        param_->vui.bEnableVideoFullRangeFlag = 0;
        param_->vui.bEnableColorDescriptionPresentFlag = 1;
        param_->vui.colorPrimaries = 1; // BT.709
        param_->vui.transferCharacteristics = 1;
        param_->vui.matrixCoeffs = 1;
        if (api_->param_apply_profile(param_, "main") < 0) {
            close();
            throw VideoEncoderError("x265 has no Main profile", -1);
        }
        encoder_ = api_->encoder_open(param_);
        if (encoder_ == nullptr) {
            close();
            throw VideoEncoderError("x265 refused the settings", -1);
        }
        readParameterSets();
    }

    ~HevcEncoder() override { close(); }

    std::optional<EncodedPicture> encode(const I420Picture& picture, std::int64_t time, bool key) override {
        if (flushed_) {
            throw VideoEncoderError("x265 takes no frame after its last", -1);
        }
        x265_picture input;
        api_->picture_init(param_, &input);
        for (int index = 0; index < 3; ++index) {
            // x265 only reads the planes.
            input.planes[index] = const_cast<std::uint8_t*>(picture.plane(index));
            input.stride[index] = picture.stride(index);
        }
        input.bitDepth = 8;
        input.colorSpace = X265_CSP_I420;
        input.pts = time;
        input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
        // The frame may still become a key frame by count; the quantiser is chosen for what it is asked to be
        // and recorded for what it became.
        const bool keyByCount = sinceKey_ + 1 >= param_->keyframeMax;
        quantiser_ = control_.quantiser(key || keyByCount);
        input.forceqp = quantiser_ + 1; // x265 takes the quantiser plus one; 0 would leave it to x265
        ++sinceKey_;
        ++inside_;
        return take(&input);
    }

    std::vector<EncodedPicture> flush() override {
        // x265 takes no picture once it has been flushed, so it is flushed only when it holds one.
        std::vector<EncodedPicture> held;
        if (inside_ == 0) {
            return held;
        }
        flushed_ = true;
        while (auto picture = take(nullptr)) {
            held.push_back(std::move(*picture));
        }
        return held;
    }

    void setBitrate(std::int64_t bitsPerSecond) override { control_.setBitrate(bitsPerSecond); }
    void setFrameRate(int fps) override { control_.setFrameRate(fps); }

    bool lowLatency() const override { return false; }

private:
    void close() {
        if (encoder_ != nullptr) {
            api_->encoder_close(encoder_);
            encoder_ = nullptr;
        }
        if (param_ != nullptr) {
            api_->param_free(param_);
            param_ = nullptr;
        }
    }

    void readParameterSets() {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (api_->encoder_headers(encoder_, &nals, &count) < 0) {
            close();
            throw VideoEncoderError("x265 gave no parameter sets", -1);
        }
        auto sets = std::make_shared<ParameterSets>();
        sets->codec = VideoCodec::hevc;
        for (std::uint32_t index = 0; index < count; ++index) {
            const x265_nal& nal = nals[index];
            if (nal.sizeBytes <= static_cast<std::uint32_t>(lengthSize)) {
                continue;
            }
            Bytes unit(nal.payload + lengthSize, nal.payload + nal.sizeBytes);
            if (nal.type == vpsType) {
                sets->vps.push_back(std::move(unit));
            } else if (nal.type == spsType) {
                sets->sps.push_back(std::move(unit));
            } else if (nal.type == ppsType) {
                sets->pps.push_back(std::move(unit));
            }
        }
        parameterSets_ = std::move(sets);
    }

    std::optional<EncodedPicture> take(x265_picture* input) {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture output;
        api_->picture_init(param_, &output);
        const int status = api_->encoder_encode(encoder_, &nals, &count, input, &output);
        if (status < 0) {
            throw VideoEncoderError("x265 refused a frame", status);
        }
        if (status == 0 || count == 0) {
            return std::nullopt;
        }
        --inside_;
        EncodedPicture encoded;
        std::size_t size = 0;
        for (std::uint32_t index = 0; index < count; ++index) {
            size += nals[index].sizeBytes;
            const int type = static_cast<int>(nals[index].type);
            encoded.key = encoded.key || (type >= firstIrapType && type <= lastIrapType);
        }
        // x265 writes the payloads of one call one after another.
        encoded.data.assign(nals[0].payload, nals[0].payload + size);
        encoded.time = output.pts;
        encoded.parameterSets = parameterSets_;
        control_.encoded(static_cast<std::int64_t>(size) * 8, quantiser_, encoded.key, encoded.time);
        if (encoded.key) {
            sinceKey_ = 0;
        }
        return encoded;
    }

    const x265_api* api_;
    std::string pool_; // x265 keeps a pointer to it
    x265_param* param_ = nullptr;
    x265_encoder* encoder_ = nullptr;
    QuantiserControl control_;
    std::shared_ptr<const ParameterSets> parameterSets_;
    std::int64_t sinceKey_ = INT32_MAX; // frames since the last key frame; the first frame is one

    int quantiser_ = 0;
    int inside_ = 0; // pictures given and not yet out
    bool flushed_ = false;
};

} // namespace

std::unique_ptr<VideoEncoder> openHevcEncoder(const VideoEncoderSettings& settings) {
    return std::make_unique<HevcEncoder>(settings);
}

} // namespace tovi::media
