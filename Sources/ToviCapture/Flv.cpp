/*
 * Builds the bytes of a video-only FLV stream: the fixed file header, whole video tags, and an AVC
 * decoder configuration record from SPS and PPS sets. Every multi-byte field goes through put, so
 * all of them are big-endian.
 */
#include "ToviCapture/Flv.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovi::capture {

namespace {

// Appends the low `bytes` bytes of value, most significant first, and drops any higher bytes;
// put(out, 0x123456, 2) appends 0x34 0x56.
void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
    }
}

void putSets(Bytes& out, const std::vector<Bytes>& sets) {
    for (const Bytes& set : sets) {
        // Each set goes out as a 2-byte length followed by its bytes.
        put(out, set.size(), 2);
        out.insert(out.end(), set.begin(), set.end());
    }
}

} // namespace

const Bytes& Flv::header() {
    static const Bytes bytes{0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
    return bytes;
}

Bytes Flv::videoTag(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                    std::uint32_t milliseconds) {
    const std::size_t size = prefix.size() + payload.size();
    if (size > largestData) {
        throw std::length_error("an FLV tag holds at most 16,777,215 bytes");
    }
    Bytes tag;
    // 15 is the 11-byte tag header plus the 4-byte trailing size.
    tag.reserve(15 + size);
    tag.push_back(0x09);
    put(tag, size, 3);
    // The low 24 bits of the time fill the timestamp field and the top byte follows in the
    // extended byte; 0x01020304 gives 02 03 04, then 01.
    put(tag, milliseconds & 0xFFFFFF, 3);
    tag.push_back(static_cast<std::uint8_t>(milliseconds >> 24));
    // The stream id is always zero.
    put(tag, 0, 3);
    tag.insert(tag.end(), prefix.begin(), prefix.end());
    tag.insert(tag.end(), payload.begin(), payload.end());
    // The trailing size covers the 11-byte header plus the data; 100 bytes of data give 111.
    put(tag, size + 11, 4);
    return tag;
}

Bytes Flv::avcConfiguration(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
    const Bytes none;
    const Bytes& first = sps.empty() ? none : sps.front();
    // Profile, compatibility and level are bytes 1 to 3 of the first SPS, after its NAL header
    // byte, and are 0 when absent. 0xFF marks 4-byte NAL lengths, and the SPS count takes the low
    // 5 bits under 0xE0.
    Bytes record{0x01,
                 first.size() >= 2 ? first[1] : std::uint8_t{0},
                 first.size() >= 3 ? first[2] : std::uint8_t{0},
                 first.size() >= 4 ? first[3] : std::uint8_t{0},
                 0xFF,
                 static_cast<std::uint8_t>(0xE0 | (sps.size() & 0x1F))};
    putSets(record, sps);
    record.push_back(static_cast<std::uint8_t>(pps.size()));
    putSets(record, pps);
    return record;
}

std::uint32_t Flv::timestamp(std::int64_t milliseconds) {
    // Negative times become 0.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(milliseconds, 0, 0xFFFFFFFF));
}

} // namespace tovi::capture
