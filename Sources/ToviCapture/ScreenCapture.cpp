/*
 * Runs one display's capture on a serial queue and turns its pictures into FLV tags for the sink.
 * begin picks and sizes the display, then starts the screen capture and a pacing timer. Captured
 * pictures are hopped onto the queue into take, which keeps the last one and encodes it. pace
 * repeats that picture when a skipped picture is pending, when the screen has been still for a
 * second, or when a key frame is waiting. encode holds back while the sink lags and replaces the
 * encoder on a size change. It writes the file header once and gives the encoder strictly
 * increasing milliseconds counted from the first encoded picture. Encoder and capture callbacks
 * keep only weak references and post back to the queue.
 */
#include "ToviCapture/ScreenCapture.hpp"

#include <algorithm>
#include <cmath>

namespace tovi::capture {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
// A reader with more tags than this still to take gets no new picture until it catches up.
constexpr int backlogLimit = 3;
// Encoder failures counted until an encoder gets its second tag out, which resets refusals_ to 0;
// the fifth failure ends the capture.
constexpr int refusalLimit = 5;

// Rounds down to even with a floor of 2: 1081 gives 1080, and 1, 0 or a negative side gives 2.
int evenAtLeastTwo(std::int64_t side) {
    return side < 2 ? 2 : static_cast<int>(side - side % 2);
}

// llround rounds halves away from zero, so 1,500,000 ns gives 2 ms.
std::int64_t roundedMilliseconds(std::int64_t nanoseconds) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(nanoseconds) / 1e6));
}

} // namespace

std::pair<int, int> fit(int displayWidth, int displayHeight, int boxWidth, int boxHeight) {
    if (displayWidth <= 0 || displayHeight <= 0) {
        return {0, 0};
    }
    // The products below are taken in 64 bits so that large sides cannot overflow int.
    const std::int64_t dw = displayWidth, dh = displayHeight, bw = boxWidth, bh = boxHeight;
    std::int64_t width = dw;
    std::int64_t height = dh;
    // The picture is only ever shrunk, never enlarged. For example, 2560x1440 into 1280x1080:
    // 1080*2560 = 2,764,800 exceeds 1280*1440 = 1,843,200, so the width limits, giving 1280 and
    // 1440*1280/2560 = 720.
    if (dw > bw || dh > bh) {
        // The limiting side takes the box's size exactly; the other follows in whole pixels.
        if (bh * dw <= bw * dh) {
            height = bh;
            width = dw * bh / dh;
        } else {
            width = bw;
            height = dh * bw / dw;
        }
    }
    return {evenAtLeastTwo(width), evenAtLeastTwo(height)};
}

std::shared_ptr<ScreenCapture> ScreenCapture::make(Arguments arguments, std::shared_ptr<FrameSink> sink,
                                                   screen::Screen& screen, MakeEncoder makeEncoder,
                                                   dispatch::Queue& queue, Callbacks callbacks) {
    return std::make_shared<ScreenCapture>(Token{}, std::move(arguments), std::move(sink), screen,
                                           std::move(makeEncoder), queue, std::move(callbacks));
}

ScreenCapture::ScreenCapture(Token, Arguments arguments, std::shared_ptr<FrameSink> sink,
                             screen::Screen& screen, MakeEncoder makeEncoder, dispatch::Queue& queue,
                             Callbacks callbacks)
    : arguments_(std::move(arguments)), sink_(std::move(sink)), screen_(screen),
      makeEncoder_(std::move(makeEncoder)), queue_(queue), callbacks_(std::move(callbacks)),
      fps_(arguments_.fps), bitrate_(arguments_.bitrate) {}

ScreenCapture::~ScreenCapture() {
    if (capture_) {
        capture_->stop();
    }
    timer_.reset();
    encoder_.reset();
}

// done gets begin's result on the queue; if the engine is gone by then, done never runs.
void ScreenCapture::start(std::function<void(std::optional<CaptureEnd>)> done) {
    queue_.async([weak = weak_from_this(), done = std::move(done)] {
        if (auto self = weak.lock()) {
            done(self->begin());
        }
    });
}

std::optional<CaptureEnd> ScreenCapture::begin() {
    std::vector<screen::Display> displays;
    try {
        displays = screen_.displays();
    } catch (const screen::ScreenError& error) {
        return CaptureEnd::stopped("the screen can't be recorded: " + std::string(error.what()));
    }
    std::uint32_t id = arguments_.display;
    // Display 0 asks for the main display. With no main display the id stays 0, and the lookup
    // below reports it as missing.
    if (id == 0) {
        if (const auto main = screen::mainDisplay(displays)) {
            id = main->id;
        }
    }
    const auto display =
        std::find_if(displays.begin(), displays.end(), [id](const screen::Display& d) { return d.id == id; });
    if (display == displays.end()) {
        return CaptureEnd::stopped("display " + std::to_string(id) + " is not there");
    }

    // Without fit, the requested size is only rounded down to even, so 1281x721 gives 1280x720.
    auto [width, height] =
        arguments_.fit
            ? fit(display->width, display->height, arguments_.width, arguments_.height)
            : std::pair{arguments_.width - arguments_.width % 2, arguments_.height - arguments_.height % 2};
    if (width < 2 || height < 2) {
        return CaptureEnd::failed("no size to capture display " + std::to_string(id) + " at");
    }
    settings_ = {width, height, fps_, arguments_.cursor};

    // The handlers run on the capture's thread; they never hold the engine there, so it can only ever be
    // destroyed on the queue or by its owner.
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    screen::CaptureHandlers handlers{
        [weak, queue = &queue_](std::shared_ptr<const media::I420Picture> picture, std::int64_t time) {
            queue->async([weak, picture = std::move(picture), time]() mutable {
                if (auto self = weak.lock()) {
                    self->take(std::move(picture), time);
                }
            });
        },
        [weak, ended = callbacks_.ended](std::string reason) {
            // expired() tests without locking, so this handler never ends up owning the engine on
            // the capture's thread.
            if (!weak.expired()) {
                ended(CaptureEnd::stopped(std::move(reason)));
            }
        }};
    try {
        capture_ = screen_.capture(id, settings_, std::move(handlers));
    } catch (const screen::ScreenError& error) {
        return CaptureEnd::stopped("the screen can't be recorded: " + std::string(error.what()));
    }
    // pace runs on the queue for as long as the engine lives and the timer is not cancelled.
    timer_ = std::make_unique<dispatch::Timer>(queue_, tick, tick, std::chrono::milliseconds(10), [weak] {
        if (auto self = weak.lock()) {
            self->pace();
        }
    });
    return std::nullopt;
}

void ScreenCapture::stop(std::function<void()> done) {
    queue_.async([weak = weak_from_this(), done = std::move(done)] {
        if (auto self = weak.lock()) {
            // From here on, take and pace drop everything. completeFrames lets the encoder's
            // queued pictures come out as tags before done runs, and done runs even when the
            // engine is gone.
            self->stopped_ = true;
            if (self->capture_) {
                self->capture_->stop();
            }
            if (self->timer_) {
                self->timer_->cancel();
            }
            if (self->encoder_) {
                self->encoder_->completeFrames();
            }
        }
        done();
    });
}

void ScreenCapture::command(const Command& command) {
    queue_.async([weak = weak_from_this(), command] {
        if (auto self = weak.lock()) {
            self->run(command);
        }
    });
}

void ScreenCapture::run(const Command& command) {
    switch (command.kind) {
    case Command::Kind::bitrate:
        // Bitrate and frame rate are applied to the live encoder and kept in fps_ and bitrate_, so
        // an encoder made later starts with them.
        bitrate_ = command.value;
        if (encoder_) {
            encoder_->setBitrate(bitrate_);
        }
        break;
    case Command::Kind::fps:
        fps_ = static_cast<int>(command.value);
        settings_.fps = fps_;
        if (encoder_) {
            encoder_->setFrameRate(fps_);
        }
        if (capture_) {
            capture_->setFrameRate(fps_);
        }
        break;
    case Command::Kind::keyframe:
        // Only a flag; the next encode, whether from take or from pace, asks the encoder for the
        // key frame.
        wantsKey_ = true;
        break;
    case Command::Kind::clock:
        if (callbacks_.said) {
            if (origin_) {
                // Milliseconds since the first encoded picture, clamped to the unsigned 32-bit
                // range; "none" before any picture has been encoded.
                const double milliseconds = static_cast<double>(queue_.clock().now() - *origin_) / 1e6;
                const double limited = std::clamp(milliseconds, 0.0, 4294967295.0);
                callbacks_.said("CLOCK " + std::to_string(static_cast<std::uint64_t>(std::llround(limited))));
            } else {
                callbacks_.said("CLOCK none");
            }
        }
        break;
    }
}

void ScreenCapture::take(std::shared_ptr<const media::I420Picture> picture, std::int64_t time) {
    if (stopped_) {
        return;
    }
    // Kept so that pace can send it again on a still screen or after a skip.
    last_ = std::move(picture);
    encode(last_, time);
}

void ScreenCapture::pace() {
    if (stopped_ || !last_) {
        return;
    }
    const std::int64_t now = queue_.clock().now();
    const std::int64_t elapsed = now - lastEncoded_;
    // A picture skipped for the backlog goes out now; a still screen is repeated once a second; a key frame
    // asked for on a still screen comes within two frame intervals.
    if (unsent_ || elapsed >= nanosecondsPerSecond ||
        (wantsKey_ && elapsed * fps_ >= 2 * nanosecondsPerSecond)) {
        encode(last_, now);
    }
}

void ScreenCapture::encode(const std::shared_ptr<const media::I420Picture>& picture, std::int64_t time) {
    // More than 3 writes pending in the sink: the picture is skipped and unsent_ set, so pace
    // sends last_ once the backlog drops. wantsKey_ stays set.
    if (sink_->backlog() > backlogLimit) {
        unsent_ = true;
        return;
    }
    if (!encoder_ || encoder_->width() != picture->width() || encoder_->height() != picture->height()) {
        // The old encoder is destroyed before the new one is made. A failure ends the capture
        // through ended and drops this picture.
        encoder_.reset();
        try {
            encoder_ = makeEncoder(picture->width(), picture->height());
        } catch (const EncoderError& error) {
            callbacks_.ended(CaptureEnd::failed(error.message()));
            return;
        } catch (const std::exception& error) {
            callbacks_.ended(CaptureEnd::failed(error.what()));
            return;
        }
    }
    // The file header is written once per engine, before the first tag, and is not repeated when
    // an encoder is replaced.
    if (!headerWritten_) {
        sink_->write(Flv::header());
        headerWritten_ = true;
    }
    if (!origin_) {
        origin_ = time;
    }
    // Two pictures that both round to 33 ms give 33 and 34, keeping the times strictly increasing
    // as FrameEncoder::encode expects.
    std::int64_t milliseconds = roundedMilliseconds(time - *origin_);
    if (lastTime_ && milliseconds <= *lastTime_) {
        milliseconds = *lastTime_ + 1;
    }
    lastTime_ = milliseconds;
    // Taken from the queue's clock, which pace's elapsed time is measured against.
    lastEncoded_ = queue_.clock().now();
    encoder_->encode(picture, milliseconds, wantsKey_);
    wantsKey_ = false;
    unsent_ = false;
}

std::unique_ptr<FrameEncoder> ScreenCapture::makeEncoder(int width, int height) {
    // Built from the current fps_ and bitrate_, so live changes carry over to a replacement
    // encoder.
    const EncoderSettings settings{width, height,   arguments_.codec,
                                   fps_,  bitrate_, arguments_.keyframeInterval};
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    // Filled in once the encoder exists, before it is given its first picture.
    struct Facts {
        int width = 0;
        int height = 0;
        bool lowLatency = false;
        int outputs = 0; // touched on the encoder's output thread only
    };
    // Shared by the output callback and this function; the width, height and latency flag are
    // copied in once makeEncoder_ has returned.
    auto facts = std::make_shared<Facts>();
    // Both run on the encoder's thread (failed maybe on the queue); like the capture's handlers they never
    // hold the engine there.
    auto output = [weak, facts, sink = sink_, queue = &queue_](Bytes tag) {
        // Tags produced after the engine is gone are dropped.
        if (weak.expired()) {
            return;
        }
        sink->write(std::move(tag));
        // The second output is the first picture after the sequence header.
        if (++facts->outputs == 2) {
            queue->async([weak, facts] {
                if (auto self = weak.lock()) {
                    self->refusals_ = 0;
                    if (!self->announced_) {
                        self->announced_ = true;
                        self->callbacks_.ready(facts->width, facts->height, facts->lowLatency);
                    }
                }
            });
        }
    };
    auto failed = [weak, queue = &queue_](std::string message) {
        queue->async([weak, message = std::move(message)] {
            if (auto self = weak.lock()) {
                // Dropping encoder_ makes the next encode build a fresh one.
                self->encoder_.reset();
                if (++self->refusals_ >= refusalLimit) {
                    self->callbacks_.ended(CaptureEnd::failed(message));
                }
            }
        });
    };
    // Exceptions from makeEncoder_ propagate to encode, which turns them into an end of the
    // capture.
    auto encoder = makeEncoder_(settings, std::move(output), std::move(failed));
    facts->width = encoder->width();
    facts->height = encoder->height();
    facts->lowLatency = encoder->lowLatency();
    return encoder;
}

} // namespace tovi::capture
