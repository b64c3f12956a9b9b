/*
 * Checks a short capture end to end against an in-memory sink. MemorySink stamps each write with
 * the step queue's clock. run starts the capture, then the steps chain through asyncAfter: poll
 * for the first frame, ask for a key frame, lower the bitrate, stop, and judge. ReadTag parses
 * each written tag back. judge turns the writes and the recorded times into one OK or FAILED line,
 * and finished_ ensures the end callback runs at most once.
 */
#include "ToviCapture/SelfTest.hpp"

#include <cmath>

namespace tovi::capture {

namespace {

std::int64_t roundedMilliseconds(std::int64_t nanoseconds) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(nanoseconds) / 1e6));
}

constexpr std::uint8_t hvc1[] = {0x68, 0x76, 0x63, 0x31};

} // namespace

// Writes can come from the encoder's thread, so the list is guarded by a lock; the time is taken
// before the lock is acquired.
void MemorySink::write(Bytes bytes) {
    const std::int64_t at = clock_.now();
    std::lock_guard lock(lock_);
    kept_.push_back({at, std::move(bytes)});
}

// Returns a copy, so the caller can read it while writes continue.
std::vector<MemorySink::Write> MemorySink::kept() const {
    std::lock_guard lock(lock_);
    return kept_;
}

std::size_t MemorySink::count() const {
    std::lock_guard lock(lock_);
    return kept_.size();
}

std::optional<ReadTag> ReadTag::read(std::span<const std::uint8_t> b) {
    const std::size_t length = b.size();
    // A tag needs more than 15 bytes (the 11-byte header and the 4-byte trailer leave room for at
    // least one data byte) and must start with tag type 9.
    if (length <= 15 || b[0] != 0x09) {
        return std::nullopt;
    }
    const std::uint32_t n = std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    const std::uint32_t trailing = std::uint32_t{b[length - 4]} << 24 | std::uint32_t{b[length - 3]} << 16 |
                                   std::uint32_t{b[length - 2]} << 8 | b[length - 1];
    // The size field, the total length, the trailing size and the zero stream id must all agree
    // with what Flv::videoTag writes.
    if (length != std::size_t{n} + 15 || trailing != n + 11 || b[8] != 0 || b[9] != 0 || b[10] != 0) {
        return std::nullopt;
    }
    ReadTag tag;
    // Reassembled with the extended byte b[7] as the top byte, undoing videoTag's split.
    tag.milliseconds =
        std::uint32_t{b[7]} << 24 | std::uint32_t{b[4]} << 16 | std::uint32_t{b[5]} << 8 | b[6];
    tag.size = static_cast<int>(n);
    const std::uint8_t f = b[11];
    int packetType = 0;
    // A set high bit marks the extended header: the next four bytes must equal hvc1 and the packet
    // type is the low nibble. Otherwise the codec id must be 7 and the packet type is the
    // following byte.
    if ((f & 0x80) != 0) {
        if (n < 5 || !std::equal(std::begin(hvc1), std::end(hvc1), b.begin() + 12)) {
            return std::nullopt;
        }
        packetType = f & 0x0F;
    } else {
        if (n < 5 || (f & 0x0F) != 7) {
            return std::nullopt;
        }
        packetType = b[12];
    }
    // Packet type 0 means parameter sets; for frames, frame type 1 in bits 4 to 6 means a key
    // frame. So 0x17 reads as key and 0x27 as delta.
    tag.kind = packetType == 0 ? Kind::parameters : (f & 0x70) == 0x10 ? Kind::key : Kind::delta;
    return tag;
}

std::int64_t selfTestBitrate(std::int64_t bitrate) {
    // Below 400,000 the result is 100,000; otherwise it is a quarter, so 8,000,000 gives
    // 2,000,000.
    return bitrate < 400'000 ? 100'000 : bitrate / 4;
}

SelfTestVerdict judge(const std::vector<MemorySink::Write>& kept, const SelfTestTimes& times, Codec codec,
                      const std::string& size) {
    auto failure = [](const std::string& text) { return SelfTestVerdict{false, "SELFTEST FAILED " + text}; };
    if (kept.empty() || kept.front().data != Flv::header()) {
        return failure("the stream does not start with the FLV header");
    }
    struct Seen {
        std::int64_t at;
        ReadTag tag;
    };
    std::vector<Seen> tags;
    // The byte total includes the file header.
    std::size_t bytes = kept.front().data.size();
    for (std::size_t index = 1; index < kept.size(); ++index) {
        const auto tag = ReadTag::read(kept[index].data);
        if (!tag) {
            return failure("a write is not one whole video tag");
        }
        tags.push_back({kept[index].at, *tag});
        bytes += kept[index].data.size();
    }
    if (tags.empty() || tags.front().tag.kind != ReadTag::Kind::parameters) {
        return failure("the parameter sets do not come first");
    }
    std::vector<Seen> frames;
    for (const auto& seen : tags) {
        if (seen.tag.kind != ReadTag::Kind::parameters) {
            frames.push_back(seen);
        }
    }
    if (frames.empty() || frames.front().tag.kind != ReadTag::Kind::key) {
        return failure("the first frame is not a key frame");
    }
    for (std::size_t index = 1; index < frames.size(); ++index) {
        // Equal times pass; only a decrease fails.
        if (frames[index].tag.milliseconds < frames[index - 1].tag.milliseconds) {
            return failure("a frame's time runs back");
        }
    }

    std::vector<Seen> afterAsk;
    for (const auto& frame : frames) {
        // Frames written at or after the ask, by the sink's arrival time.
        if (frame.at >= times.ask) {
            afterAsk.push_back(frame);
        }
    }
    std::optional<std::size_t> firstKey;
    for (std::size_t index = 0; index < afterAsk.size() && !firstKey; ++index) {
        if (afterAsk[index].tag.kind == ReadTag::Kind::key) {
            firstKey = index;
        }
    }
    // The key frame must be the first or second frame written after the ask.
    if (!firstKey || *firstKey > 1) {
        return failure("no key frame within two frames of the ask (" + std::to_string(afterAsk.size()) +
                       " frames followed)");
    }
    const std::int64_t keyDelay = roundedMilliseconds(afterAsk[*firstKey].at - times.ask);

    // The key frame that answers the ask is not the new bitrate's doing, even when a busy machine writes
    // it after the change was asked for.
    const std::int64_t askedKeyAt = afterAsk[*firstKey].at;
    int afterBitrate = 0;
    for (const auto& frame : frames) {
        if (frame.at >= times.bitrate) {
            ++afterBitrate;
            // The asked-for key frame is recognised by its write time and excused.
            if (frame.tag.kind == ReadTag::Kind::key && frame.at != askedKeyAt) {
                return failure("the new bitrate caused a key frame");
            }
        }
    }
    if (afterBitrate == 0) {
        return failure("no frame after the new bitrate");
    }

    int keys = 0;
    for (const auto& frame : frames) {
        keys += frame.tag.kind == ReadTag::Kind::key ? 1 : 0;
    }
    std::string line = "SELFTEST OK size=" + size;
    line += " codec=" + std::string(text(codec));
    line += " frames=" + std::to_string(frames.size());
    line += " keys=" + std::to_string(keys);
    // Measured from the test's start to the third write, the first frame.
    line += " first_frame_ms=" + std::to_string(roundedMilliseconds(times.firstFrame - times.start));
    line += " keyframe_after_ms=" + std::to_string(keyDelay);
    line += " frames_after_bitrate=" + std::to_string(afterBitrate);
    line += " bytes=" + std::to_string(bytes);
    return {true, line};
}

std::shared_ptr<SelfTest> SelfTest::make(Arguments arguments, screen::Screen& screen, MakeEncoder makeEncoder,
                                         dispatch::Queue& captureQueue, dispatch::Queue& steps, End end) {
    return std::make_shared<SelfTest>(Token{}, std::move(arguments), screen, std::move(makeEncoder),
                                      captureQueue, steps, std::move(end));
}

SelfTest::SelfTest(Token, Arguments arguments, screen::Screen& screen, MakeEncoder makeEncoder,
                   dispatch::Queue& captureQueue, dispatch::Queue& steps, End end)
    : arguments_(std::move(arguments)), steps_(steps), end_(std::move(end)),
      sink_(std::make_shared<MemorySink>(steps.clock())) {
    ScreenCapture::Callbacks callbacks;
    // ready runs on the capture queue, so size_ is set on the step queue, where all other test
    // state lives.
    callbacks.ready = [this](int width, int height, bool lowLatency) {
        std::string size =
            std::to_string(width) + "x" + std::to_string(height) + " lowlatency=" + (lowLatency ? "1" : "0");
        steps_.async([weak = weak_from_this(), size = std::move(size)] {
            if (auto self = weak.lock()) {
                self->size_ = size;
            }
        });
    };
    // ended may come from any thread, possibly more than once; finish keeps only the first
    // outcome.
    callbacks.ended = [this](const CaptureEnd& why) { finish(1, "SELFTEST FAILED " + why.description()); };
    callbacks.said = [](const std::string&) {};
    capture_ = ScreenCapture::make(arguments_, sink_, screen, std::move(makeEncoder), captureQueue,
                                   std::move(callbacks));
}

void SelfTest::finish(int status, const std::string& line) {
    // The atomic exchange lets only the first caller through, whichever thread it is on.
    if (!finished_.exchange(true)) {
        end_(status, line);
    }
}

void SelfTest::run() {
    steps_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->times_.start = self->steps_.clock().now();
        // The capture's start result arrives on the capture queue and is moved back to the step
        // queue before it is acted on.
        self->capture_->start([weak](std::optional<CaptureEnd> failure) {
            if (auto inner = weak.lock()) {
                inner->steps_.async([weak, failure] {
                    if (auto step = weak.lock()) {
                        if (failure) {
                            step->finish(1, "SELFTEST FAILED " + failure->description());
                        } else {
                            step->waitForFirstFrame();
                        }
                    }
                });
            }
        });
    });
}

void SelfTest::waitForFirstFrame() {
    if (finished_) {
        return;
    }
    // The file header, the sequence header and the first frame.
    const auto kept = sink_->kept();
    // Three writes means the file header, the sequence header and the first frame are in.
    if (kept.size() > 2) {
        times_.firstFrame = kept[2].at;
        after(beforeAsk, &SelfTest::askForKeyFrame);
        return;
    }
    // Polls every `look`; after looksAllowed polls without a frame, the test fails.
    if (++looks_ > looksAllowed) {
        return finish(1, "SELFTEST FAILED no frame within 5 s");
    }
    after(look, &SelfTest::waitForFirstFrame);
}

// Schedules a member step on the step queue; the step is skipped if the test is gone.
void SelfTest::after(dispatch::Nanoseconds delay, void (SelfTest::*step)()) {
    steps_.asyncAfter(delay, [weak = weak_from_this(), step] {
        if (auto self = weak.lock()) {
            (self.get()->*step)();
        }
    });
}

void SelfTest::askForKeyFrame() {
    if (finished_) {
        return;
    }
    // The ask time is recorded before the command is queued, so any frame answering the ask comes
    // after it.
    times_.ask = steps_.clock().now();
    capture_->command(Command::keyframe());
    after(afterAsk, &SelfTest::changeBitrate);
}

void SelfTest::changeBitrate() {
    if (finished_) {
        return;
    }
    times_.bitrate = steps_.clock().now();
    capture_->command(Command::bitrate(selfTestBitrate(arguments_.bitrate)));
    // After afterBitrate the capture is stopped, which drains the encoder, and judging then runs
    // back on the step queue.
    steps_.asyncAfter(afterBitrate, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->capture_->stop([weak] {
                if (auto inner = weak.lock()) {
                    inner->steps_.async([weak] {
                        if (auto step = weak.lock()) {
                            step->judgeRun();
                        }
                    });
                }
            });
        }
    });
}

void SelfTest::judgeRun() {
    if (finished_) {
        return;
    }
    // size_ stays as it is if ready never came.
    const auto verdict = judge(sink_->kept(), times_, arguments_.codec, size_);
    finish(verdict.passed ? 0 : 1, verdict.line);
}

} // namespace tovi::capture
