/*
 * Parses an FLV byte stream piece by piece as a test receives it and collects its video tags. It
 * then helps check them by counting frames, key frames and sequence headers, decoding every frame
 * through VideoCheck, and rebuilding an HEVC stream in Annex B form for ffprobe. add() keeps
 * unparsed bytes in pending_ and copies each complete, consistent tag into whole_ and tags_. Once
 * a tag's sizes disagree, parsing stops for good.
 */
#include "FlvStream.hpp"

#include "VideoCheck.hpp"

#include <memory>
#include <stdexcept>

namespace tovi::testing {

namespace {

// The 9-byte file header followed by a first trailing tag size of zero, 13 bytes in all; the
// length is given because the bytes include zeros.
const std::string flvHeader("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13);

// Reads count bytes big-endian from index, so 00 03 ED gives 1005; the caller must make sure the
// bytes are there.
std::uint32_t at(const std::string& bytes, std::size_t index, int count) {
    std::uint32_t value = 0;
    for (int k = 0; k < count; ++k) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[index + static_cast<std::size_t>(k)]);
    }
    return value;
}

} // namespace

void FlvStream::add(const std::string& bytes) {
    pending_ += bytes;
    // The header is judged once, when 13 bytes have arrived, and its bytes go into whole_ even
    // when they do not match.
    if (!headerSeen_) {
        if (pending_.size() < flvHeader.size()) {
            return;
        }
        headerSeen_ = true;
        headerValid_ = pending_.compare(0, flvHeader.size(), flvHeader) == 0;
        whole_ = pending_.substr(0, flvHeader.size());
        pending_.erase(0, flvHeader.size());
    }
    while (!broken_ && pending_.size() >= 11) {
        const std::size_t size = at(pending_, 1, 3);
        // A tag takes 11 header bytes, size data bytes and a 4-byte trailing size: with size 1005,
        // 1020 bytes must be pending before it is read.
        if (pending_.size() < size + 15) {
            return;
        }
        // The trailer must equal size + 11 (1016 for 1005), and the data must hold at least the
        // 5-byte prefix that payload skips; otherwise later bytes only pile up in pending_.
        if (at(pending_, 11 + size, 4) != size + 11 || size < 5) {
            broken_ = true;
            return;
        }
        FlvTag tag;
        tag.type = static_cast<std::uint8_t>(pending_[0]);
        // Byte 7 is the top byte of the time and bytes 4..6 are the lower three.
        tag.milliseconds = at(pending_, 7, 1) << 24 | at(pending_, 4, 3);
        tag.first = static_cast<std::uint8_t>(pending_[11]);
        tag.packet = (tag.first & 0x80) != 0 ? tag.first & 0x0F : static_cast<std::uint8_t>(pending_[12]);
        tag.payload.assign(pending_.begin() + 16, pending_.begin() + static_cast<std::ptrdiff_t>(11 + size));
        tags_.push_back(std::move(tag));
        whole_.append(pending_, 0, size + 15);
        pending_.erase(0, size + 15);
    }
}

// Every tag that is not a sequence header counts as a frame.
std::size_t FlvStream::frames() const {
    return tags_.size() - sequenceHeaders();
}

std::size_t FlvStream::keyFrames() const {
    std::size_t keys = 0;
    for (const auto& tag : tags_) {
        keys += !tag.sequenceHeader() && tag.key() ? 1 : 0;
    }
    return keys;
}

std::size_t FlvStream::sequenceHeaders() const {
    std::size_t headers = 0;
    for (const auto& tag : tags_) {
        headers += tag.sequenceHeader() ? 1 : 0;
    }
    return headers;
}

// Each sequence header first finishes the previous VideoCheck, adding its remaining frames and
// errors, then starts a fresh one from its own payload.
std::size_t decodeStream(const FlvStream& stream, const std::string& codec, int& errors) {
    std::unique_ptr<VideoCheck> check;
    std::size_t decoded = 0;
    for (const auto& tag : stream.tags()) {
        if (tag.sequenceHeader()) {
            if (check) {
                decoded += check->finish().size();
                errors += check->errors();
            }
            check = std::make_unique<VideoCheck>(codec, tag.payload);
        } else if (check) {
            decoded += check->decode(tag.payload, tag.milliseconds).size();
        } else {
            ++errors; // a frame before any sequence header
        }
    }
    if (check) {
        decoded += check->finish().size();
        errors += check->errors();
    }
    return decoded;
}

std::vector<std::uint8_t> hevcAnnexB(const FlvStream& stream) {
    std::vector<std::uint8_t> out;
    for (const auto& tag : stream.tags()) {
        if (!tag.sequenceHeader()) {
            const auto frame = annexB(tag.payload);
            out.insert(out.end(), frame.begin(), frame.end());
            continue;
        }
        // hvcC: 22 bytes of facts, the number of arrays, then each array's units with 16-bit lengths.
        const auto& r = tag.payload;
        // Byte 22 holds the array count, and the first array starts at 23. Each array has a 1-byte
        // type and a 16-bit unit count, then units each led by a 16-bit length. Each unit goes out
        // after the start code 00 00 00 01, and at() throws std::out_of_range when a count or
        // length byte lies past the record.
        std::size_t index = 23;
        for (int array = 0; array < r.at(22); ++array) {
            const std::size_t units = static_cast<std::size_t>(r.at(index + 1) << 8 | r.at(index + 2));
            index += 3;
            for (std::size_t unit = 0; unit < units; ++unit) {
                const std::size_t length = static_cast<std::size_t>(r.at(index) << 8 | r.at(index + 1));
                out.insert(out.end(), {0, 0, 0, 1});
                out.insert(out.end(), r.begin() + static_cast<std::ptrdiff_t>(index + 2),
                           r.begin() + static_cast<std::ptrdiff_t>(index + 2 + length));
                index += 2 + length;
            }
        }
    }
    return out;
}

} // namespace tovi::testing
