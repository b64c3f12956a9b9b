/*
 * Cuts a stream into records. Each record is a 5-byte header, holding a kind byte and a big-endian
 * payload length, followed by that payload. The bytes of an unfinished record stay in waiting_
 * between calls to feed.
 */
#include "ToviVideo/RecordReader.hpp"

#include <string>

namespace tovi::video {

namespace {

constexpr std::size_t headerBytes = 5;

std::int64_t lengthAt(const std::uint8_t* header) {
    // Bytes 1 to 4 big-endian: 00 00 01 00 gives 256.
    return std::int64_t{header[1]} << 24 | std::int64_t{header[2]} << 16 | std::int64_t{header[3]} << 8 |
           std::int64_t{header[4]};
}

} // namespace

RecordReader::TooLong::TooLong(std::int64_t refused)
    : std::runtime_error("a record of " + std::to_string(refused) + " bytes is no record"), length(refused) {}

std::vector<HelperRecord> RecordReader::feed(std::span<const std::uint8_t> bytes) {
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    std::vector<HelperRecord> records;
    std::size_t at = 0;
    while (waiting_.size() - at >= headerBytes) {
        const std::uint8_t* header = waiting_.data() + at;
        const std::int64_t length = lengthAt(header);
        // A 32-bit field can announce about 4 GiB. The throw comes before waiting_ is trimmed, so
        // none of this call's records are returned.
        if (length > maxPayload) {
            throw TooLong(length);
        }
        // A 256-byte payload gives a total of 261 bytes from the header's start.
        const auto total = headerBytes + static_cast<std::size_t>(length);
        if (waiting_.size() - at < total) {
            // Only when no record was cut in this call, since otherwise waiting_ is about to be
            // replaced by a fresh copy.
            if (at == 0) {
                waiting_.reserve(total); // the rest of a long payload arrives without regrowing
            }
            break;
        }
        // The first header byte and the payload bytes become one record.
        records.push_back({header[0], Bytes(header + headerBytes, header + total)});
        at += total;
    }
    if (at > 0) {
        // One copy drops every consumed record; for example, the first 3 bytes of the next header
        // stay for the next feed.
        waiting_ = Bytes(waiting_.begin() + static_cast<std::ptrdiff_t>(at), waiting_.end());
    }
    return records;
}

} // namespace tovi::video
