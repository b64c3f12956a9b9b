/*
 * Runs feed-h264 on one thread: run reads the input in 64 KiB pieces, RecordReader cuts them into
 * records, and take routes each one, preview records to the slot file and video to the H.264
 * decoder. The decoder calls took for each picture, which fits it, turned, into a frame of the
 * feed's pool, queues it through the embedded CameraFeed and, at the preview pace, writes it into
 * the slots. Decoder failures and a gone output are only noted in failure_ and outputGone_ and
 * acted on after the call returns. finish releases decoder and preview and then ends the feed.
 */
#include "ToviCameraHelper/CameraH264Feed.hpp"

#include "ToviVideo/HelperLine.hpp"
#include "ToviVideo/PreviewFile.hpp"
#include "ToviVideo/RecordReader.hpp"

#include <array>
#include <cstring>

namespace tovi::camera {

namespace {

constexpr std::size_t readBytes = 65'536;

} // namespace

CameraH264Feed::CameraH264Feed(int width, int height, int quarterTurns, cameraclient::CameraSystem& system,
                               media::H264Decompression& decompression, Line line, Say say, Now now)
    : width_(width), height_(height), quarterTurns_(quarterTurns), feed_(width, height, system, say, now),
      line_(std::move(line)), say_(std::move(say)), now_(std::move(now)), decompression_(decompression) {}

CameraH264Feed::~CameraH264Feed() = default;

void CameraH264Feed::writeLine(std::string_view line) {
    // Once a line fails, no further line is tried, and take reports the end after the current
    // record.
    if (!outputGone_ && !line_(line)) {
        outputGone_ = true;
    }
}

void CameraH264Feed::begin() {
    // The first look is made here without saying why it failed; a missing sink only gets the line
    // below, and decoding goes on.
    feed_.stayConnected(now_());
    if (!feed_.connected()) {
        say_("Tovi Camera feed: Tovi Camera's input isn't there yet; decoding, and looking for it every 2 s");
    }
    decoder_ = std::make_unique<video::H264Decoder>(
        decompression_, [this](const media::DecodedPicture& picture) { took(picture); },
        [this] { writeLine(video::HelperLine::keyFrame); },
        [this](const std::string& message) { failure_ = message; },
        [this](const std::string& note) { say_("Tovi Camera feed: " + note); }, now_);
    writeLine(video::HelperLine::ready);
}

bool CameraH264Feed::take(const video::HelperRecord& record) {
    switch (record.kind) {
    case video::HelperRecord::previewOn:
        showPreview(record.payload);
        break;
    case video::HelperRecord::previewOff:
        preview_.reset();
        break;
    case video::HelperRecord::video:
        // decoder_ is made in begin, which must run before any video record.
        decoder_->feed(record.payload);
        break;
    default:
        say_("Tovi Camera feed: a record of kind " + std::to_string(record.kind) + " was left out");
        break;
    }
    // The failure is checked after every record, preview ones included, since the decoder sets it
    // from inside its feed call.
    if (failure_) {
        say_("Tovi Camera feed: " + *failure_);
        writeLine(video::HelperLine::failed(*failure_));
        status_ = 1;
        return false;
    }
    return !outputGone_;
}

int CameraH264Feed::finish() {
    decoder_.reset();
    preview_.reset();
    feed_.end();
    return status_;
}

int CameraH264Feed::run(FeedInput& input) {
    begin();
    if (outputGone_) {
        return finish();
    }
    video::RecordReader reader;
    std::array<std::uint8_t, readBytes> buffer{};
    for (;;) {
        const FeedInput::Read got = input.readSome(std::as_writable_bytes(std::span(buffer)));
        if (got.outcome == FeedInput::Outcome::failed) {
            say_(std::string("Tovi Camera feed: can't read the input (") + std::strerror(got.error) + ")");
        }
        // A stopped input ends at once, without the partial-record note; a failed one is said
        // above and, like the end of input, leaves the loop.
        if (got.outcome == FeedInput::Outcome::stopped) {
            return finish();
        }
        if (got.outcome != FeedInput::Outcome::read) {
            break;
        }
        std::vector<video::HelperRecord> records;
        try {
            records = reader.feed(std::span(buffer).first(got.bytes));
        } catch (const video::RecordReader::TooLong& error) {
            // A record length this large means the input has lost its framing, so the feed fails
            // with status 1 instead of reading on.
            const std::string text = "a record of " + std::to_string(error.length) +
                                     " bytes is no record: the input is out of step";
            say_("Tovi Camera feed: " + text);
            writeLine(video::HelperLine::failed(text));
            status_ = 1;
            return finish();
        }
        for (const video::HelperRecord& record : records) {
            if (!take(record)) {
                return finish();
            }
        }
    }
    if (reader.hasPartialRecord()) {
        say_("Tovi Camera feed: the input ended inside a record");
    }
    return finish();
}

void CameraH264Feed::took(const media::DecodedPicture& picture) {
    writeLine(video::HelperLine::decoded);
    const std::uint64_t now = now_();
    feed_.stayConnected(now);
    const bool room = feed_.connected() && feed_.hasRoom();
    // A picture that cannot go in is a dropped one, once there is a feed to count it in: also while the sink
    // is looked for again, and when no frame is free or the fit fails below.
    const bool counted = feed_.hasStarted();
    // Each decoded picture is counted at most once: here when there is no room, or below when the
    // frame or the fit fails or after the enqueue. While room holds a sink has been started, so
    // none goes uncounted.
    if (!room && counted) {
        feed_.count(false);
    }
    // Short-circuiting leaves the preview pace untouched while no preview is open.
    const bool previewDue = preview_ && previewPace_.take(now);
    if (!room && !previewDue) {
        return;
    }
    feed_.prepare();
    cameraclient::FramePool* pool = feed_.pool();
    // The same frame serves the sink and the preview; with no room it is used only for the
    // preview.
    std::shared_ptr<cameraclient::Frame> frame = pool ? pool->take() : nullptr;
    if (!frame ||
        !fitter_.fit(picture, quarterTurns_, frame->pixels.pixels, width_, height_, frame->pixels.rowBytes)) {
        if (room) {
            feed_.count(false);
        }
        return;
    }
    if (room) {
        feed_.count(feed_.enqueue(frame));
    }
    if (previewDue && preview_) {
        writePreview(*frame);
    }
}

void CameraH264Feed::writePreview(const cameraclient::Frame& frame) {
    const int slotWidth = preview_->slotWidth();
    const int slotHeight = preview_->slotHeight();
    const media::PixelBuffer camera = frame.pixels.readable(true);
    std::optional<video::PictureSlots::Written> written;
    try {
        // The frame is already turned, so the preview fits it with no turns into the slot size.
        written = preview_->write(slotWidth, slotHeight, [&](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
            return previewFitter_.fit(camera, 0, pixels, slotWidth, slotHeight, rowBytes);
        });
    } catch (const video::SlotsError& error) {
        // The file shrank under the mapping or its storage is full: the preview ends, the feed goes on.
        preview_.reset();
        say_(std::string("Tovi Camera feed: no preview: ") + error.what());
        return;
    }
    if (written) {
        // The sequence is kept so a preview opened again continues from it.
        previewSequence_ = written->sequence;
        writeLine(video::HelperLine::picture(*written));
    }
}

void CameraH264Feed::showPreview(std::span<const std::uint8_t> payload) {
    // The old preview is let go first, so a record that fails to parse or map leaves none open.
    preview_.reset();
    const auto file = video::PreviewFile::parse(payload);
    if (!file) {
        say_("Tovi Camera feed: a preview record that names no file and size was left out");
        return;
    }
    try {
        preview_ = video::PictureSlots::map(file->path, file->size.width, file->size.height, previewSequence_,
                                            video::PictureSlots::Opening::ownRegularFile);
    } catch (const video::SlotsError& error) {
        say_(std::string("Tovi Camera feed: no preview: ") + error.what());
    }
}

} // namespace tovi::camera
