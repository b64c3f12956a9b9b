/*
 * Runs the one camera device on a single dispatch queue: each public call posts its work through
 * run(), which skips it once the guard token reports the device gone. App starts and stops move a
 * streaming count that drives the use text and the idle timer, while sink starts and stops drive a
 * SinkPump whose timer asks the sink for frames through request(). Each answer comes back in
 * received(), which offers the frame to the output under FramePace and then acknowledges it to the
 * sink. One waiting frame and one scheduled flag keep at most one deferred send queued at a time.
 */
#include "ToviCamera/CameraDevice.hpp"

#include "Platform/Media/PictureOperations.hpp"
#include "Platform/Process/Utf8Text.hpp"

#include <algorithm>

namespace tovi::camera {

namespace {

using std::chrono::nanoseconds;

// The idle timer fires every 1/30 s (33,333,333 ns), but a tick only sends the fill after
// idleAfterNanos without a fed frame.
constexpr nanoseconds idleInterval{1'000'000'000 / 30};
// The pump timer ticks every 1/60 s (16,666,666 ns), and each tick lets the pump decide whether a
// request is due or lost.
constexpr nanoseconds pumpInterval{1'000'000'000 / 60};
// The 2 ms leeway is given to both timers.
constexpr nanoseconds timerLeeway{2'000'000};

} // namespace

CameraDevice::CameraDevice(dispatch::Queue& queue, CameraOutput& output, CameraSink& sink, Hooks hooks)
    : queue_(queue), output_(output), sink_(sink), hooks_(std::move(hooks)) {}

CameraDevice::~CameraDevice() = default;

// The token is taken when the work is posted. If the device is destroyed before the queue runs the
// block, guard_ (the last member) has already gone, so the work is skipped and never reaches freed
// members.
void CameraDevice::run(std::function<void()> work) {
    queue_.async([alive = guard_.token(), work = std::move(work)] {
        if (alive) {
            work();
        }
    });
}

// The deadline is in the queue clock's nanoseconds, the same base as now(). Zero leeway asks for
// the run as close to the due time as the queue allows.
void CameraDevice::runAt(std::uint64_t deadline, std::function<void()> work) {
    queue_.asyncAt(std::int64_t(deadline), dispatch::Nanoseconds::zero(),
                   [alive = guard_.token(), work = std::move(work)] {
                       if (alive) {
                           work();
                       }
                   });
}

std::uint64_t CameraDevice::now() const {
    return static_cast<std::uint64_t>(queue_.clock().now());
}

void CameraDevice::log(const std::string& line) const {
    if (hooks_.log) {
        hooks_.log(line);
    }
}

// The lock is needed because other threads read the text while useChanged() writes it on the
// queue.
std::string CameraDevice::currentUse() const {
    std::lock_guard lock(useLock_);
    return currentUse_;
}

// The text is rebuilt from the streaming count and the active size on every call, so it is
// published again even when it comes out the same. The lock is held only for the assignment, so
// the output and the hook run without it.
void CameraDevice::useChanged() {
    const std::string text = cameraUse::value(streamingCount_, cameraFormat::sizes[activeIndex_]);
    {
        std::lock_guard lock(useLock_);
        currentUse_ = text;
    }
    log("Tovi Camera use: " + text);
    output_.publishUse(text);
    if (hooks_.useChanged) {
        hooks_.useChanged(text);
    }
}

// Any index outside the size table, or equal to the active one, is ignored; for example an index
// equal to sizes.size() never reaches later sizes[activeIndex_] lookups.
void CameraDevice::activeFormatChanged(std::int64_t index) {
    run([this, index] {
        if (index < 0 || index >= std::int64_t(cameraFormat::sizes.size()) || index == activeIndex_) {
            return;
        }
        activeIndex_ = index;
        useChanged();
    });
}

// Only the first start creates the idle timer, and its zero delay makes the first tick come at
// once; later starts keep the timer that exists.
void CameraDevice::startStreaming() {
    run([this] {
        ++streamingCount_;
        log("Tovi Camera: an app started the camera (" + std::to_string(streamingCount_) + " streaming)");
        useChanged();
        if (!idleTimer_) {
            idleTimer_ = std::make_unique<dispatch::Timer>(queue_, nanoseconds::zero(), idleInterval,
                                                           timerLeeway, [this] { sendIdleFrameIfQuiet(); });
        }
    });
}

void CameraDevice::stopStreaming() {
    run([this] {
        // The count is clamped at zero, so an unmatched stop cannot make it negative.
        streamingCount_ = std::max<std::int64_t>(streamingCount_ - 1, 0);
        log("Tovi Camera: an app stopped the camera (" + std::to_string(streamingCount_) + " streaming)");
        useChanged();
        // With no app left, the idle timer stops and a frame still waiting is dropped, so a
        // pending runAt finds nothing to send.
        if (streamingCount_ == 0) {
            idleTimer_.reset();
            waiting_.reset();
        }
    });
}

void CameraDevice::sendIdleFrameIfQuiet() {
    // For example, with the last fed frame at 1.0 s, a tick at 1.4 s (400 ms ≤ 500 ms) sends
    // nothing, and one at 1.53 s sends the fill. Before any fed frame, every tick sends it.
    if (lastSinkFrame_ && now() - *lastSinkFrame_ <= idleAfterNanos) {
        return;
    }
    // Every pixel blue 0x18, green 0x14, red 0x10, alpha 0xFF: the word 0xFF101418.
    send([](const media::PixelTarget& target) { return media::fill(target, 0x18, 0x14, 0x10, 0xFF); });
}

// The one way a picture reaches the apps: at the active size.
CameraOutput::Delivery CameraDevice::send(const std::function<bool(const media::PixelTarget&)>& draw) {
    const CameraSize size = cameraFormat::sizes[activeIndex_];
    return output_.send(size.width, size.height, draw);
}

void CameraDevice::offer(SinkFrame frame) {
    pace_.came(now());
    // A newer frame replaces any that is still waiting, so only the most recent is ever sent.
    waiting_ = std::move(frame);
    sendWaitingWhenDue();
}

void CameraDevice::sendWaitingWhenDue() {
    if (!waiting_) {
        return;
    }
    const std::uint64_t time = now();
    const std::uint64_t due = pace_.when(time);
    if (due > time) {
        // Only one timed retry is scheduled at a time. Offers that come before it just replace
        // waiting_, and the retry sends whatever is waiting then.
        if (!waitingScheduled_) {
            waitingScheduled_ = true;
            runAt(due, [this] {
                waitingScheduled_ = false;
                sendWaitingWhenDue();
            });
        }
        return;
    }
    // Sent or dropped, the picture goes back to its feeder once it is copied.
    const SinkFrame frame = std::move(*waiting_);
    waiting_.reset();
    // The size is read in the same run as send() reads it, so the choice between copying and
    // scaling matches the buffer's size.
    const CameraSize size = cameraFormat::sizes[activeIndex_];
    const CameraOutput::Delivery delivery = send([&frame, size](const media::PixelTarget& target) {
        if (frame.picture.width == size.width && frame.picture.height == size.height) {
            // The apps' buffer is read by them alone: one thread's uncached copy costs least.
            return media::copyOpaqueUncached(frame.picture, target);
        }
        // A picture of any other size is scaled to fit, for example 1920×1080 into a 1280×720
        // buffer.
        return media::scaleOpaque(frame.picture, target);
    });
    // A frame whose picture the apps were still taking counts as used as well, so that apps that fall
    // behind are asked again once a frame, not for every picture fed meanwhile.
    if (delivery != CameraOutput::Delivery::dropped) {
        pace_.went(time);
    }
}

void CameraDevice::authorizedSink(SinkClient client) {
    run([this, client = std::move(client)] { authorize(client); });
}

void CameraDevice::authorize(SinkClient client) {
    // The generation pump_.authorize() returns is only logged here. pumpIfRunning() starts the
    // pump timer if the pump now runs.
    const std::int64_t generation = pump_.authorize();
    sinkClient_ = client;
    log("Tovi Camera input: feed authorized, pid " + std::to_string(client.pid) + ", " +
        client.signingID.value_or("no signing id") + ", generation " + std::to_string(generation));
    pumpIfRunning();
}

void CameraDevice::startSink(SinkClient client) {
    run([this, client = std::move(client)] {
        const std::int64_t started = pump_.start();
        // A client starting again has its old entry removed before it is appended, so feeders_
        // holds one entry per client, with the most recent last as stopSink relies on.
        std::erase_if(feeders_, [&client](const SinkClient& c) { return c.id == client.id; });
        feeders_.push_back(client);
        sawFirstFrame_ = false;
        // The counters restart, so the next stats line measures from this start.
        framesConsumed_ = 0;
        framesSent_ = 0;
        lastStats_ = now();
        log("Tovi Camera input: started (" + std::to_string(started) + " started, client " +
            (pump_.hasClient() ? "known" : "not yet authorized") + ")");
        pumpIfRunning();
    });
}

void CameraDevice::stopSink(ClientId client) {
    run([this, client] {
        std::erase_if(feeders_, [client](const SinkClient& c) { return c.id == client; });
        const std::int64_t left = pump_.stop();
        log("Tovi Camera input: stopped (" + std::to_string(left) + " still started)");
        // With no start left, all feed state goes and the pump timer stops. A later start
        // recreates the timer through pumpIfRunning().
        if (left == 0) {
            sinkClient_.reset();
            feeders_.clear();
            lastSinkFrame_.reset();
            pumpTimer_.reset();
            return;
        }
        // The fed client went while another still feeds: that one takes over, so it is not left starved.
        if (sinkClient_ && sinkClient_->id == client && !feeders_.empty()) {
            authorize(feeders_.back());
        }
    });
}

void CameraDevice::pumpIfRunning() {
    if (pump_.isRunning() && !pumpTimer_) {
        // A zero delay makes the first tick come at once. The timer is created once and kept until
        // the last sink stop.
        pumpTimer_ = std::make_unique<dispatch::Timer>(queue_, nanoseconds::zero(), pumpInterval, timerLeeway,
                                                       [this] { pumpTick(); });
    }
}

void CameraDevice::pumpTick() {
    const std::uint64_t time = now();
    logStatsIfDue(time);
    const SinkPump::Tick tick = pump_.tick(time);
    // A Request asks with its token, a Lost asks again with its retry token, and any other tick
    // does nothing.
    if (const auto* next = std::get_if<SinkPump::Request>(&tick)) {
        request(next->token);
    } else if (const auto* lost = std::get_if<SinkPump::Lost>(&tick)) {
        if (lostRequests_.record(time)) {
            log("Tovi Camera input: a request for a frame never answered (" +
                std::to_string(lost->waitedNanos / 1'000'000) + " ms), asking again");
        }
        request(lost->retry);
    }
}

void CameraDevice::logStatsIfDue(std::uint64_t time) {
    // For example, with lastStats_ at 0, a tick at 4.9 s returns and a tick at 5.0 s logs and
    // zeroes both counters.
    if (time - lastStats_ < statsEveryNanos) {
        return;
    }
    lastStats_ = time;
    const CameraSize size = cameraFormat::sizes[activeIndex_];
    log("Tovi Camera input: " + std::to_string(framesConsumed_) + " frames taken, " +
        std::to_string(framesSent_) + " sent to apps, " + std::to_string(streamingCount_) + " streaming at " +
        process::sizeText(size.width, size.height));
    framesConsumed_ = 0;
    framesSent_ = 0;
}

void CameraDevice::request(SinkPump::Token token) {
    // Without an authorized client nothing is asked, and the pump timer keeps ticking.
    if (!sinkClient_) {
        return;
    }
    // The sink answers on this queue, later; the device may be gone by then.
    sink_.consume(sinkClient_->id, [alive = guard_.token(), this, token](SinkAnswer answer) {
        if (alive) {
            received(std::move(answer), token);
        }
    });
}

void CameraDevice::received(SinkAnswer answer, SinkPump::Token token) {
    const SinkPump::Answer kind = pump_.answered(token);
    // An answer the pump marks as oldClient is dropped before it touches stats, the pace or the
    // acknowledgement.
    if (kind == SinkPump::Answer::oldClient) {
        return;
    }
    const std::uint64_t time = now();
    if (answer.error) {
        // The error is logged only when the throttle hands back a count; every error is still
        // skipped.
        if (const auto count = consumeErrors_.record(time)) {
            log("Tovi Camera input: the feed didn't give a frame (" + std::to_string(*count) +
                " times): " + *answer.error);
        }
        return;
    }
    if (!answer.frame) {
        return;
    }
    const SinkFrame& frame = *answer.frame;
    lastSinkFrame_ = time;
    ++framesConsumed_;
    if (!sawFirstFrame_) {
        sawFirstFrame_ = true;
        const std::string format =
            frame.pixelFormat == 0x42475241 ? "BGRA" : std::to_string(frame.pixelFormat);
        log("Tovi Camera input: first frame, " +
            process::sizeText(frame.picture.width, frame.picture.height) + ", pixel format " + format);
    }
    // The sequence is read before the frame is moved into offer(), because the acknowledgement
    // needs it afterwards.
    const std::uint64_t sequence = frame.sequence;
    // A frame taken while no app streams is still counted and acknowledged, but it is not offered,
    // so framesSent_ counts only offered frames.
    if (streamingCount_ > 0) {
        offer(std::move(*answer.frame));
        ++framesSent_;
    }
    if (sinkClient_) {
        sink_.acknowledge(sinkClient_->id, sequence, time);
    }
    // Only an answer to the current request ticks the pump at once, so the next request goes out
    // without waiting for the timer.
    if (kind == SinkPump::Answer::current) {
        pumpTick();
    }
}

} // namespace tovi::camera
