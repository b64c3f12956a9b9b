/*
 * Test doubles for what the capture engine depends on: a screen, an encoder factory and a sink.
 * FakeScreen lists the displays a test sets and remembers the last capture it made. FakeEncoders
 * makes FakeEncoder objects whose calls land in shared EncoderRecord objects that survive the
 * encoder. A test drives frames with FakeScreen::show, which calls that capture's picture handler
 * on the calling thread, then reads the records to see what was encoded and which rates were set.
 * Failures are set up by filling unreachable, refusal or FakeEncoders::refusal before the call
 * that should throw.
 */
#pragma once

#include "Platform/Screen/Screen.hpp"
#include "ToviCapture/FrameEncoder.hpp"
#include "ToviCapture/FrameSink.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tovi::testing {

// A window system with displays the test lists, and captures the test drives.
class FakeScreen final : public screen::Screen {
public:
    // Keeps the settings and handlers it was made with; setFrameRate appends each call in order,
    // and stop only sets a flag.
    struct Capture final : screen::DisplayCapture {
        std::uint32_t display = 0;
        screen::CaptureSettings settings;
        screen::CaptureHandlers handlers;
        std::vector<int> frameRates; // set later
        bool stopped = false;

        void setFrameRate(int fps) override { frameRates.push_back(fps); }
        void stop() override { stopped = true; }
    };

    std::vector<screen::Display> displays() override {
        // Throws with that text on every call until the test clears it.
        if (unreachable) {
            throw screen::ScreenError(*unreachable);
        }
        return list;
    }

    std::unique_ptr<screen::DisplayCapture> capture(std::uint32_t display,
                                                    const screen::CaptureSettings& settings,
                                                    screen::CaptureHandlers handlers) override {
        // Unlike FakeEncoders::refusal, this stays set and refuses every capture until cleared.
        if (refusal) {
            throw screen::ScreenError(*refusal);
        }
        auto made = std::make_unique<Capture>();
        made->display = display;
        made->settings = settings;
        made->handlers = std::move(handlers);
        // current doesn't own the capture; the caller does, so show() may only be called while
        // that capture still exists.
        current = made.get();
        return made;
    }

    // Hands a picture of `width` × `height` over as the capture's thread would.
    std::shared_ptr<const media::I420Picture> show(std::int64_t time, int width = 0, int height = 0) {
        // A width or height of 0 or less means the size the capture asked for; other values let a
        // test send a picture whose size differs from the request.
        auto picture = std::make_shared<media::I420Picture>(width > 0 ? width : current->settings.width,
                                                            height > 0 ? height : current->settings.height);
        current->handlers.picture(picture, time);
        return picture;
    }

    // One display, id 42, 1920 × 1080.
    std::vector<screen::Display> list{{42, 1920, 1080, false}};
    std::optional<std::string> unreachable;
    std::optional<std::string> refusal;
    Capture* current = nullptr;
};

// What an encoder was given and the callbacks it was made with; it outlives the encoder, which the engine
// drops when it fails.
struct EncoderRecord {
    struct Encode {
        std::shared_ptr<const media::I420Picture> picture;
        std::int64_t milliseconds;
        bool key;
    };

    capture::EncoderSettings settings;
    capture::EncoderOutput output;
    capture::EncoderFailure failed;
    std::vector<Encode> encodes;
    std::vector<std::int64_t> bitrates;
    std::vector<int> frameRates;
    // Counts completeFrames calls.
    int completions = 0;
    // Set false by the encoder's destructor, so a test can see that the engine dropped it.
    bool alive = true;
};

class FakeEncoder final : public capture::FrameEncoder {
public:
    explicit FakeEncoder(std::shared_ptr<EncoderRecord> record) : record_(std::move(record)) {}
    ~FakeEncoder() override { record_->alive = false; }

    int width() const override { return record_->settings.width; }
    int height() const override { return record_->settings.height; }
    // True only for h264.
    bool lowLatency() const override { return record_->settings.codec == capture::Codec::h264; }
    void encode(std::shared_ptr<const media::I420Picture> picture, std::int64_t milliseconds,
                bool key) override {
        record_->encodes.push_back({std::move(picture), milliseconds, key});
    }
    void setBitrate(std::int64_t bitsPerSecond) override { record_->bitrates.push_back(bitsPerSecond); }
    void setFrameRate(int fps) override { record_->frameRates.push_back(fps); }
    void completeFrames() override { ++record_->completions; }

private:
    std::shared_ptr<EncoderRecord> record_;
};

// Every encoder the engine made, in order; the last one is the one in use.
struct FakeEncoders {
    std::vector<std::shared_ptr<EncoderRecord>> made;
    std::optional<std::string> refusal; // the next make throws EncoderError with it

    // The returned maker captures `this`, so this object must outlive whatever holds the maker.
    capture::MakeEncoder maker() {
        return [this](const capture::EncoderSettings& settings, capture::EncoderOutput output,
                      capture::EncoderFailure failed) -> std::unique_ptr<capture::FrameEncoder> {
            if (refusal) {
                // std::exchange clears the refusal, so only the next make throws and the one after
                // it succeeds.
                throw capture::EncoderError(*std::exchange(refusal, std::nullopt));
            }
            auto record = std::make_shared<EncoderRecord>();
            record->settings = settings;
            record->output = std::move(output);
            record->failed = std::move(failed);
            made.push_back(record);
            return std::make_unique<FakeEncoder>(record);
        };
    }
    // made must not be empty.
    EncoderRecord& last() { return *made.back(); }

    // All encodes of all encoders, in order.
    std::vector<EncoderRecord::Encode> encodes() const {
        std::vector<EncoderRecord::Encode> all;
        for (const auto& record : made) {
            all.insert(all.end(), record->encodes.begin(), record->encodes.end());
        }
        return all;
    }
};

// A sink that keeps what it gets, with a backlog the test sets.
class FakeSink final : public capture::FrameSink {
public:
    // Appends under the mutex; a test reading writes while another thread may write should hold it
    // too.
    void write(capture::Bytes bytes) override {
        std::lock_guard lock(mutex);
        writes.push_back(std::move(bytes));
    }
    // Returns whatever the test set in pending, never the size of writes.
    int backlog() const override { return pending; }

    std::mutex mutex;
    std::vector<capture::Bytes> writes;
    int pending = 0;
};

} // namespace tovi::testing
