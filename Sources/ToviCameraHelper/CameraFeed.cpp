/*
 * Feeds raw pictures into the virtual camera's sink. begin finds the device and its sink by name
 * and starts the sink. Each next reads one picture, straight into a free pool frame when its rows
 * are packed and otherwise through a scratch buffer, then queues it and counts it as sent or
 * dropped; end stops the sink and says the summary. Between pictures stayConnected lets go of a
 * connection whose queue has closed and, at most every 2 s, connects again quietly. The counters
 * are shared with the taken callback through a weak_ptr, and report lines are gathered under their
 * lock and said after it is let go.
 */
#include "ToviCameraHelper/CameraFeed.hpp"

#include <algorithm>
#include <cstring>

namespace tovi::camera {

using cameraclient::ObjectId;

namespace {

std::string orQuestionMark(const std::optional<std::string>& text) {
    return text ? *text : "?";
}

std::string orQuestionMark(const std::optional<std::uint32_t>& number) {
    return number ? std::to_string(*number) : "?";
}

} // namespace

CameraFeed::CameraFeed(int width, int height, cameraclient::CameraSystem& system, Say say, Now now)
    : width_(width), height_(height), system_(system), say_(std::move(say)), now_(std::move(now)),
      counters_(std::make_shared<Counters>()) {}

std::optional<ObjectId> CameraFeed::device(cameraclient::CameraSystem& system, std::string_view name) {
    for (const ObjectId id : system.devices()) {
        // The comparison is between an optional and a string view, so a device without a name
        // never matches.
        if (system.name(id) == name) {
            return id;
        }
    }
    return std::nullopt;
}

std::optional<ObjectId> CameraFeed::stream(cameraclient::CameraSystem& system, CameraStreamRole role,
                                           ObjectId device, const Say& say) {
    for (const ObjectId id : system.streams(device)) {
        const auto direction = system.direction(id);
        const auto name = system.name(id);
        const auto found =
            streamRole::of(direction, name ? std::optional<std::string_view>(*name) : std::nullopt);
        if (!found) {
            continue;
        }
        // The disagreement line is said for each stream looked at up to the first match, streams
        // of the other role included; streams after the match are not looked at.
        if (found->disagreed) {
            say("Tovi Camera: stream " + std::to_string(id) + " " + orQuestionMark(system.name(id)) +
                " has direction " + orQuestionMark(system.direction(id)) + "; going by its name");
        }
        if (found->role == role) {
            return id;
        }
    }
    return std::nullopt;
}

std::string CameraFeed::describeStreams(cameraclient::CameraSystem& system, ObjectId device) {
    std::string text;
    for (const ObjectId id : system.streams(device)) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(id) + " " + orQuestionMark(system.name(id)) + " direction " +
                orQuestionMark(system.direction(id));
    }
    return text.empty() ? "no streams" : text;
}

bool CameraFeed::connect(bool quiet) {
    const auto found = device(system_, deviceName);
    if (!found) {
        if (!quiet) {
            say_("Tovi Camera feed: Tovi Camera isn't installed or allowed");
        }
        return false;
    }
    const auto sink = stream(system_, CameraStreamRole::sink, *found, say_);
    if (!sink) {
        if (!quiet) {
            say_("Tovi Camera feed: Tovi Camera has no input stream (" + describeStreams(system_, *found) +
                 "); not feeding the camera's picture stream instead");
        }
        return false;
    }
    if (!start(*found, *sink, quiet)) {
        return false;
    }
    // connected_ is set only after start succeeds, so a failed start leaves the feed unconnected
    // and stayConnected will look again.
    connected_ = Connection{*found, *sink};
    return true;
}

void CameraFeed::stayConnected(std::uint64_t now) {
    // Letting go first means the look just below can open a new connection in the same call.
    if (lostConnection()) {
        // The extension went away (restarted, replaced): this connection feeds nobody any more.
        stop();
    }
    if (!connected_ && sinkLooks_.take(now)) {
        connect(true);
    }
}

bool CameraFeed::start(ObjectId device, ObjectId sink, bool quiet) {
    std::shared_ptr<cameraclient::SinkQueue> queue;
    const std::weak_ptr<Counters> counters = counters_;
    // The callback holds only a weak_ptr to the counters: if the camera system calls it after this
    // feed and its counters are gone, it does nothing.
    const auto status = system_.copyBufferQueue(
        sink,
        [counters] {
            if (const auto held = counters.lock()) {
                const std::lock_guard guard(held->lock);
                held->report.didTake();
            }
        },
        queue);
    if (status != 0 || !queue) {
        if (!quiet) {
            say_("Tovi Camera feed: can't reach the camera's input (" + std::to_string(status) + ")");
        }
        return false;
    }
    queue_ = std::move(queue);
    prepare();
    const auto started = system_.startStream(device, sink);
    if (started != 0) {
        if (!quiet) {
            say_("Tovi Camera feed: can't start the camera's input (" + std::to_string(started) + ")");
        }
        return false;
    }
    // started_ is never cleared, so after a lost connection pictures keep counting as dropped.
    started_ = true;
    say_(FeedReport::started(width_, height_));
    return true;
}

void CameraFeed::stop() {
    if (connected_) {
        system_.stopStream(connected_->device, connected_->sink);
        connected_.reset();
    }
}

void CameraFeed::prepare() {
    if (!pool_) {
        pool_ = system_.makeFramePool(width_, height_);
    }
}

bool CameraFeed::hasRoom() const {
    return queue_ && queue_->count() < queue_->capacity();
}

bool CameraFeed::lostConnection() const {
    return connected_ && queue_ && queue_->isClosed();
}

bool CameraFeed::enqueue(std::span<const std::uint8_t> picture) {
    if (!hasRoom()) {
        return false;
    }
    prepare();
    if (!pool_) {
        return false;
    }
    auto frame = pool_->take();
    if (!frame) {
        return false;
    }
    // The picture's rows are packed but the frame's may be padded, so it is copied row by row: a
    // 1280 × 720 picture has 5,120-byte rows and needs at least 3,686,400 bytes.
    const auto rowBytes = static_cast<std::size_t>(width_) * 4;
    if (picture.size() < rowBytes * static_cast<std::size_t>(height_)) {
        return false;
    }
    for (int row = 0; row < height_; ++row) {
        std::memcpy(frame->pixels.pixels + row * frame->pixels.rowBytes, picture.data() + row * rowBytes,
                    rowBytes);
    }
    return enqueue(std::move(frame));
}

bool CameraFeed::enqueue(std::shared_ptr<cameraclient::Frame> frame) {
    if (!pool_ || !hasRoom()) {
        return false;
    }
    return queue_->enqueue(*pool_, std::move(frame), static_cast<std::int64_t>(now_()));
}

void CameraFeed::count(bool went) {
    const std::uint64_t now = now_();
    std::vector<std::string> lines;
    {
        const std::lock_guard guard(counters_->lock);
        // Lines are only gathered under the lock and said after it, so the taken callback on the
        // camera system's thread waits no longer than the count itself.
        lines = went ? counters_->report.didSend(now) : counters_->report.didDrop(now);
    }
    for (const std::string& line : lines) {
        say_(line);
    }
}

FeedReport CameraFeed::report() const {
    const std::lock_guard guard(counters_->lock);
    return counters_->report;
}

bool CameraFeed::begin() {
    sinkLooks_.take(now_());
    return connect(false);
}

bool CameraFeed::next(FeedInput& input) {
    const std::size_t pictureBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
    // The picture is read straight into a frame of the pool: the read is its one copy.
    prepare();
    std::shared_ptr<cameraclient::Frame> frame = pool_ ? pool_->take() : nullptr;
    FeedInput::Read got;
    // A frame whose rows are padded cannot take the packed picture in one read; it is let go, and
    // the picture is read through and counted as dropped.
    if (frame && frame->pixels.rowBytes == std::ptrdiff_t{width_} * 4) {
        got = input.fill(std::as_writable_bytes(std::span(frame->pixels.pixels, pictureBytes)));
    } else {
        // No frame is free (the extension still holds them all) or there is no pool: the picture cannot go
        // in, and its bytes are only read through.
        frame.reset();
        if (skipped_.empty()) {
            // The scratch buffer is at most inputPipeBytes: for 1280 × 720 it is 1,048,576 bytes,
            // so the 3,686,400-byte picture takes at least four fills.
            skipped_.resize(std::min(pictureBytes, inputPipeBytes));
        }
        got.outcome = FeedInput::Outcome::read;
        for (std::size_t left = pictureBytes; left > 0 && got.outcome == FeedInput::Outcome::read;) {
            got = input.fill(std::span(skipped_).first(std::min(left, skipped_.size())));
            left -= got.bytes;
        }
    }
    if (got.outcome == FeedInput::Outcome::failed) {
        say_(std::string("Tovi Camera feed: can't read the input (") + std::strerror(got.error) + ")");
    }
    // An ended or stopped input ends quietly; a picture read only in part is neither fed nor
    // counted.
    if (got.outcome != FeedInput::Outcome::read) {
        return false;
    }
    stayConnected(now_());
    // Every picture read in full is counted once: sent when it went into the queue, dropped when
    // there was no frame or the queue did not take it.
    count(frame && enqueue(std::move(frame)));
    return true;
}

void CameraFeed::end() {
    stop();
    std::vector<std::string> lines;
    {
        const std::lock_guard guard(counters_->lock);
        lines = counters_->report.didEnd();
    }
    for (const std::string& line : lines) {
        say_(line);
    }
}

int CameraFeed::run(FeedInput& input) {
    if (!begin()) {
        return 1;
    }
    input.widenPipe(inputPipeBytes);
    while (next(input)) {
    }
    end();
    return 0;
}

} // namespace tovi::camera
