/*
 * Drives one decompression session from record payloads. feed rejoins pieces with the FrameJoiner,
 * and decode gets each completed unit after Avcc::frame splits it. decode takes in parameter sets
 * through take and makeSession before it submits the picture. failed_ ends all decoding for good,
 * waitingForKey_ lets only key frames reach the session, and every key-frame request goes through
 * the shared 250 ms pace.
 */
#include "ToviVideo/H264Decoder.hpp"

#include "Platform/Dispatch/Clock.hpp"
#include "ToviVideo/VideoError.hpp"

namespace tovi::video {

std::uint64_t H264Decoder::uptimeNanoseconds() {
    return static_cast<std::uint64_t>(dispatch::MonotonicClock::shared().now());
}

H264Decoder::H264Decoder(media::H264Decompression& decompression, OnPicture onPicture,
                         OnNeedKeyFrame onNeedKeyFrame, OnFailed onFailed, Say say, Now now)
    : decompression_(decompression), onPicture_(std::move(onPicture)),
      onNeedKeyFrame_(std::move(onNeedKeyFrame)), onFailed_(std::move(onFailed)), say_(std::move(say)),
      now_(std::move(now)) {}

void H264Decoder::feed(std::span<const std::uint8_t> payload) {
    if (failed_) {
        return;
    }
    FrameJoiner::Taken taken = joiner_.take(payload);
    if (taken.dropped > 0) {
        say_("an access unit of more than " + std::to_string(FrameJoiner::maxHeldBytes) +
             " bytes was left out, waiting for a key frame");
        // Frames after a left-out unit are held back until a key frame is decoded.
        waitingForKey_ = true;
        askForKeyFrame();
    }
    for (const auto& unit : taken.units) {
        decode(Avcc::frame(unit));
        // A failure inside decode stops the remaining units of this payload.
        if (failed_) {
            return;
        }
    }
}

void H264Decoder::askForKeyFrame() {
    if (asks_.ask(now_())) {
        onNeedKeyFrame_();
    }
}

void H264Decoder::decode(const Avcc::Frame& frame) {
    if (frame.tooManyUnits) {
        refused(media::status::invalidData);
        return;
    }
    if (!frame.sequenceParameters.empty() || !frame.pictureParameters.empty()) {
        if (!take(frame.sequenceParameters, frame.pictureParameters)) {
            return;
        }
    }
    if (!frame.hasPicture()) {
        return;
    }
    // A picture can't be decoded until both parameter sets have made a session, so a key frame is
    // asked for.
    if (!session_ || !format_) {
        askForKeyFrame();
        return;
    }
    if (waitingForKey_ && !frame.isKey) {
        askForKeyFrame();
        return;
    }
    // The presentation time is the running sample count: the first sample gets 0, the next 1.
    const std::int64_t time = frames_++;
    const std::int32_t status = session_->decode(format_, frame.sample, time, onPicture_);
    if (status == 0) {
        waitingForKey_ = false;
    } else {
        refused(status);
    }
}

bool H264Decoder::take(const std::vector<Bytes>& sequenceParameters,
                       const std::vector<Bytes>& pictureParameters) {
    // An empty list in the frame keeps the stored one, so a frame carrying only a picture
    // parameter set reuses the last sequence parameter set.
    const std::vector<Bytes>& newSequence =
        sequenceParameters.empty() ? sequenceParameters_ : sequenceParameters;
    const std::vector<Bytes>& newPicture = pictureParameters.empty() ? pictureParameters_ : pictureParameters;
    if (newSequence == sequenceParameters_ && newPicture == pictureParameters_ && format_) {
        return true;
    }
    // Copies first: either list may be the one being replaced.
    std::vector<Bytes> keptSequence = newSequence;
    std::vector<Bytes> keptPicture = newPicture;
    sequenceParameters_ = std::move(keptSequence);
    pictureParameters_ = std::move(keptPicture);
    // Until both kinds have been seen there is nothing to build a format from; this is no failure.
    if (sequenceParameters_.empty() || pictureParameters_.empty()) {
        return true;
    }
    std::shared_ptr<const media::H264Format> format;
    try {
        format = Avcc::formatDescription(sequenceParameters_, pictureParameters_);
    } catch (const VideoError& error) {
        failed_ = true;
        session_.reset();
        onFailed_(decompression_.name() + " refused the stream's parameter sets (" + error.what() + ")");
        return false;
    }
    format_ = format;
    // A session that can accept the new format is kept rather than rebuilt.
    if (session_ && session_->canAccept(*format_)) {
        return true;
    }
    return makeSession(format_);
}

bool H264Decoder::makeSession(const std::shared_ptr<const media::H264Format>& format) {
    session_.reset();
    waitingForKey_ = true;
    std::int32_t status = 0;
    session_ = decompression_.makeSession(format, status);
    if (!session_) {
        failed_ = true;
        onFailed_(decompression_.name() + " refused the stream (" + std::to_string(status) + ")");
        return false;
    }
    say_("decoding " + std::to_string(format->width) + " \u00D7 " + std::to_string(format->height) +
         " with " + session_->decoderName());
    return true;
}

void H264Decoder::refused(std::int32_t status) {
    say_("the decoder refused a frame (" + std::to_string(status) + "), waiting for a key frame");
    // A failed rebuild has already set failed_ and reported it, so no key frame is asked for.
    if (format_ && !makeSession(format_)) {
        return;
    }
    waitingForKey_ = true;
    askForKeyFrame();
}

} // namespace tovi::video
