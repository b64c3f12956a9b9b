/*
 * Runs a video codec on a thread of its own and wraps what it produces as FLV video tags. Callers
 * hand over pictures, bitrate and frame-rate changes, and flush requests through fields guarded by
 * mutex_, and wake the thread with wake_. run applies the settings first, then encodes one
 * picture, and flushes only when no picture waits, then signals idle_ for completeFrames. deliver
 * writes a sequence header whenever the parameter sets differ from the last ones written, then the
 * frame. It also tracks the last key frame and whether one is owed, and failures go to the failure
 * callback rather than being thrown.
 */
#include "ToviCapture/Encoder.hpp"

#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/Media/HvcC.hpp"

#include <cmath>
#include <utility>

namespace tovi::capture {

namespace {

// These are five-byte video-tag prefixes, one per codec each for the sequence header, key frames
// and other frames.
const Bytes avcHeaderPrefix{0x17, 0x00, 0x00, 0x00, 0x00};
const Bytes avcKeyPrefix{0x17, 0x01, 0x00, 0x00, 0x00};
const Bytes avcOtherPrefix{0x27, 0x01, 0x00, 0x00, 0x00};
const Bytes hevcStartPrefix{0x90, 0x68, 0x76, 0x63, 0x31};
const Bytes hevcKeyPrefix{0x93, 0x68, 0x76, 0x63, 0x31};
const Bytes hevcOtherPrefix{0xA3, 0x68, 0x76, 0x63, 0x31};

std::unique_ptr<media::VideoEncoder> openSession(const EncoderSettings& settings,
                                                 const Encoder::OpenCodec& open) {
    media::VideoEncoderSettings codec;
    codec.codec = settings.codec == Codec::h264 ? media::VideoCodec::h264 : media::VideoCodec::hevc;
    codec.width = settings.width;
    codec.height = settings.height;
    codec.fps = settings.fps;
    codec.bitrate = settings.bitrate;
    // The interval in seconds becomes a frame count of at least 1: 10 s at 30 fps gives 300, while
    // 0.01 s at 30 fps rounds to 0 and is raised to 1.
    codec.keyframeIntervalFrames =
        static_cast<int>(std::max(1.0, std::round(settings.keyframeInterval * settings.fps)));
    try {
        return open(codec);
    } catch (const media::VideoEncoderError& error) {
        throw EncoderError("no " + std::string(text(settings.codec)) + " encoder for " +
                           std::to_string(settings.width) + "x" + std::to_string(settings.height) + " (" +
                           std::to_string(error.status()) + ")");
    }
}

} // namespace

Encoder::Encoder(const EncoderSettings& settings, EncoderOutput output, EncoderFailure failed,
                 const OpenCodec& open)
    : width_(settings.width), height_(settings.height), codec_(settings.codec),
      keyframeMilliseconds_(settings.keyframeInterval * 1000), session_(openSession(settings, open)),
      lowLatency_(session_->lowLatency()), output_(std::move(output)), failed_(std::move(failed)) {
    // The thread starts last, once every member it uses is built.
    thread_ = std::thread([this] {
        dispatch::nameThisThread("encoder");
        run();
    });
}

Encoder::~Encoder() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the lock so neither wait misses it. idle_ is woken too, so a
        // completeFrames caller returns instead of waiting for a flush that will not come.
        stopping_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    // The join lets the picture in progress finish; any waiting pictures are dropped.
    thread_.join();
}

MakeEncoder Encoder::maker(OpenCodec open) {
    return [open = std::move(open)](const EncoderSettings& settings, EncoderOutput output,
                                    EncoderFailure failed) {
        // Each encoder it builds gets a copy of the open function captured here.
        return std::make_unique<Encoder>(settings, std::move(output), std::move(failed), open);
    };
}

void Encoder::encode(std::shared_ptr<const media::I420Picture> picture, std::int64_t milliseconds, bool key) {
    {
        std::lock_guard lock(mutex_);
        // For example, with three pictures waiting and the newest asking for a key frame, a plain
        // picture replaces it but the key request is kept.
        if (waiting_.size() < waitingLimit) {
            waiting_.push_back(Job{std::move(picture), milliseconds, key});
        } else {
            // The newest waiting picture is replaced; what it asked for stays asked.
            Job& newest = waiting_.back();
            newest = Job{std::move(picture), milliseconds, key || newest.key};
        }
    }
    wake_.notify_one();
}

void Encoder::setBitrate(std::int64_t bitsPerSecond) {
    {
        std::lock_guard lock(mutex_);
        // Only the latest value counts: if two calls come before the thread wakes, only the second
        // is applied.
        newBitrate_ = bitsPerSecond;
    }
    wake_.notify_one();
}

void Encoder::setFrameRate(int fps) {
    {
        std::lock_guard lock(mutex_);
        newFps_ = fps;
    }
    wake_.notify_one();
}

void Encoder::completeFrames() {
    std::unique_lock lock(mutex_);
    // One flush finished after this request ends the wait, and a single flush can release several
    // callers at once. Because run flushes only when no picture waits, every picture handed over
    // earlier has been through the codec first.
    const std::uint64_t target = flushes_ + 1;
    flushAsked_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] { return flushes_ >= target || stopping_; });
}

void Encoder::run() {
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock,
                   [&] { return stopping_ || !waiting_.empty() || newBitrate_ || newFps_ || flushAsked_; });
        if (stopping_) {
            return;
        }
        // Pending settings are taken together and applied before this round's picture, so that
        // picture is encoded with them.
        const auto bitrate = std::exchange(newBitrate_, std::nullopt);
        const auto fps = std::exchange(newFps_, std::nullopt);
        std::optional<Job> job;
        if (!waiting_.empty()) {
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Pictures handed over before the request come out first.
        const bool flush = !job && std::exchange(flushAsked_, false);
        // The codec runs unlocked, so callers can keep handing over pictures meanwhile.
        lock.unlock();

        if (bitrate) {
            session_->setBitrate(*bitrate);
        }
        if (fps) {
            session_->setFrameRate(*fps);
        }
        if (job) {
            encodeJob(*job);
        }
        if (flush) {
            for (const auto& picture : session_->flush()) {
                deliver(picture);
            }
            lock.lock();
            // flushes_ is counted under the lock that completeFrames waits with, and then every
            // waiter is woken.
            ++flushes_;
            lock.unlock();
            idle_.notify_all();
        }
    }
}

void Encoder::encodeJob(const Job& job) {
    // The interval is measured from the last key frame written: with a 10 s interval and the last
    // key at 2000, a picture at 12000 is made a key frame. Before any key frame is written, only
    // the picture's own request or an owed key forces one.
    const bool intervalPassed =
        lastKey_ && static_cast<double>(job.milliseconds - *lastKey_) >= keyframeMilliseconds_;
    try {
        if (auto picture =
                session_->encode(*job.picture, job.milliseconds, job.key || keyOwed_ || intervalPassed)) {
            deliver(*picture);
        }
    } catch (const media::VideoEncoderError& error) {
        failed_("the encoder refused a frame (" + std::to_string(error.status()) + ")");
    }
}

void Encoder::deliver(const media::EncodedPicture& picture) {
    const std::uint32_t milliseconds = Flv::timestamp(picture.time);
    // A picture that carries no parameter sets is not written.
    if (!picture.parameterSets) {
        return;
    }
    // The sets are compared by content, so a new but equal set list sends no second header.
    if (!described_ || *described_ != *picture.parameterSets) {
        auto header = sequenceHeader(*picture.parameterSets, milliseconds);
        if (!header) {
            // The frame cannot be read without its parameter sets; the frames after it cannot be read without
            // it, so the next one must be a key frame.
            keyOwed_ = true;
            failed_("the encoder gave no parameter sets");
            return;
        }
        described_ = picture.parameterSets;
        output_(std::move(*header));
    }
    const bool h264 = codec_ == Codec::h264;
    const Bytes& prefix =
        picture.key ? (h264 ? avcKeyPrefix : hevcKeyPrefix) : (h264 ? avcOtherPrefix : hevcOtherPrefix);
    // Flv::largestData bounds a tag's data, and the prefix and the frame together must fit within
    // it.
    if (prefix.size() + picture.data.size() > Flv::largestData) {
        // A tag cannot tell a size this large. The frame is dropped, and the frames that would refer to it
        // wait for the next key frame.
        keyOwed_ = true;
        return;
    }
    output_(Flv::videoTag(prefix, picture.data, milliseconds));
    if (picture.key) {
        // Only a key frame actually written restarts the interval and clears the owed key.
        lastKey_ = picture.time;
        keyOwed_ = false;
    }
}

std::optional<Bytes> Encoder::sequenceHeader(const media::ParameterSets& sets,
                                             std::uint32_t milliseconds) const {
    if (codec_ == Codec::hevc) {
        const auto record = media::makeHvcC(sets);
        // HEVC needs a record from makeHvcC that still fits a tag once its prefix is added.
        if (!record || hevcStartPrefix.size() + record->size() > Flv::largestData) {
            return std::nullopt;
        }
        return Flv::videoTag(hevcStartPrefix, *record, milliseconds);
    }
    // H.264 needs at least one SPS and one PPS, each non-empty and at most 0xFFFF bytes; otherwise
    // no header is made.
    if (sets.sps.empty() || sets.pps.empty()) {
        return std::nullopt;
    }
    for (const auto* list : {&sets.sps, &sets.pps}) {
        for (const Bytes& set : *list) {
            if (set.empty() || set.size() > 0xFFFF) {
                return std::nullopt;
            }
        }
    }
    return Flv::videoTag(avcHeaderPrefix, Flv::avcConfiguration(sets.sps, sets.pps), milliseconds);
}

} // namespace tovi::capture
