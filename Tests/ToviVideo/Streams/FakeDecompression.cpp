/*
 * Stands in for the H.264 decoder backend with scripted answers. makeSession and each session's
 * decode take their status from the owner's queues, record each call, and on success hand out a
 * picture of the owner's configured size and fill. Every session holds a reference to its owner
 * and shares the owner's pixel buffer. So the owner has to outlive its sessions, and each decode
 * overwrites the picture the previous one handed out.
 */
#include "FakeDecompression.hpp"

namespace tovi::testing {

namespace {

class FakeSession final : public media::H264DecompressionSession {
public:
    FakeSession(FakeDecompression& owner, int number, std::shared_ptr<const media::H264Format> format,
                std::vector<std::uint32_t>& pixels)
        : owner_(owner), number_(number), format_(std::move(format)), pixels_(pixels) {}

    bool canAccept(const media::H264Format& format) const override {
        return format_->canShareSessionWith(format);
    }

    std::int32_t decode(const std::shared_ptr<const media::H264Format>& format,
                        std::span<const std::uint8_t> sample, std::int64_t time,
                        const PictureHandler& onPicture) override {
        // Recorded before the status is taken, so refused samples also show up in `decodes`.
        owner_.decodes.push_back({number_, format, {sample.begin(), sample.end()}, time});
        std::int32_t status = 0;
        if (!owner_.decodeStatuses.empty()) {
            status = owner_.decodeStatuses.front();
            owner_.decodeStatuses.pop_front();
        }
        if (status == 0 && owner_.decodeGivesPicture) {
            // Negative sizes are clamped to 0 only for the buffer. The picture passed on carries
            // the configured width and height and a row stride of width × 4.
            pixels_.assign(static_cast<std::size_t>(std::max(owner_.pictureWidth, 0) *
                                                    std::max(owner_.pictureHeight, 0)),
                           owner_.pictureFill);
            onPicture(media::DecodedPicture({reinterpret_cast<const std::uint8_t*>(pixels_.data()),
                                             owner_.pictureWidth, owner_.pictureHeight,
                                             std::ptrdiff_t{owner_.pictureWidth} * 4, owner_.pictureOpaque}));
        }
        return status;
    }

    std::string decoderName() const override { return "fakecodec in a test"; }

private:
    FakeDecompression& owner_;
    int number_;
    std::shared_ptr<const media::H264Format> format_;
    std::vector<std::uint32_t>& pixels_;
};

} // namespace

std::unique_ptr<media::H264DecompressionSession>
FakeDecompression::makeSession(const std::shared_ptr<const media::H264Format>& format, std::int32_t& status) {
    // A refused session, with a nonzero status, returns null and is not counted, so numbers stay
    // consecutive among the sessions made.
    status = 0;
    if (!sessionStatuses.empty()) {
        status = sessionStatuses.front();
        sessionStatuses.pop_front();
    }
    if (status != 0) {
        return nullptr;
    }
    ++sessionsMade;
    sessionFormats.push_back(format);
    // Sessions are numbered by sessionsMade after the increment, so the first one is 1.
    return std::make_unique<FakeSession>(*this, sessionsMade, format, pixels_);
}

} // namespace tovi::testing
