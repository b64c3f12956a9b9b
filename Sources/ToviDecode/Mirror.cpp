/*
 * Routes the records of one stream. Size records change the output size if it fits the slots,
 * video records go to the H264Decoder, and any other kind is noted and dropped. The decoder calls
 * show for each picture, which fits it into the next slot at the current size and announces it
 * with a picture line. Key frames are announced with their own line.
 */
#include "ToviDecode/Mirror.hpp"

#include "ToviVideo/HelperLine.hpp"

namespace tovi::decode {

namespace {

const std::string times = " \u00D7 ";

} // namespace

Mirror::Mirror(std::unique_ptr<video::PictureSlots> slots, video::HelperSize size, Line line, Say say,
               Failed failed, media::H264Decompression& decompression, video::H264Decoder::Now now)
    : slots_(std::move(slots)), size_(size), line_(std::move(line)), say_(std::move(say)), failed_(failed) {
    // decoder_ is declared last, so it is destroyed first, while the members its callbacks use
    // still exist.
    decoder_ = std::make_unique<video::H264Decoder>(
        decompression, [this](const media::DecodedPicture& picture) { show(picture); },
        [this] { line_(video::HelperLine::keyFrame); }, std::move(failed),
        [this](const std::string& note) { say_("Mirror: " + note); }, std::move(now));
}

void Mirror::take(const video::HelperRecord& record) {
    switch (record.kind) {
    case video::HelperRecord::size: {
        const auto size = video::HelperSize::parse(record.payload);
        // A size that cannot be parsed or exceeds a slot dimension is rejected, and the previous
        // size stays in use.
        if (size && size->width <= slots_->slotWidth() && size->height <= slots_->slotHeight()) {
            size_ = *size;
        } else {
            say_("Mirror: a size record that fits no slot of " + std::to_string(slots_->slotWidth()) + times +
                 std::to_string(slots_->slotHeight()) + " was left out");
        }
        break;
    }
    case video::HelperRecord::video:
        decoder_->feed(record.payload);
        break;
    default:
        say_("Mirror: a record of kind " + std::to_string(record.kind) + " was left out");
        break;
    }
}

void Mirror::show(const media::DecodedPicture& picture) {
    // One copy, so writing and fitting use the same size even if a record changes size_ meanwhile.
    const video::HelperSize size = size_;
    std::optional<video::PictureSlots::Written> written;
    try {
        written = slots_->write(size.width, size.height, [&](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
            return fitter_.fit(picture, 0, pixels, size.width, size.height, rowBytes);
        });
    } catch (const video::SlotsError& error) {
        // A slot error is passed on as a failure, and the picture is dropped.
        failed_(error.what());
        return;
    }
    if (written) {
        line_(video::HelperLine::picture(*written));
        return;
    }
    // Only the first unwritten picture is noted, so a run of them does not flood standard error.
    if (!saidUnwritten_) {
        say_("Mirror: a picture could not be scaled to " + std::to_string(size.width) + times +
             std::to_string(size.height));
    }
    saidUnwritten_ = true;
}

} // namespace tovi::decode
