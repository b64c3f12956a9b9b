#pragma once

#include "ToviVideo/HelperRecord.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tovi::video {

// Cuts the bytes of the record stream into whole records, however the bytes arrive.
class RecordReader {
public:
    static constexpr std::int64_t maxPayload = 16'777'216;

    // A length field over maxPayload: the stream is out of step and cannot be read on.
    struct TooLong : std::runtime_error {
        explicit TooLong(std::int64_t refused);
        std::int64_t length;
    };

    // Takes the next bytes of the stream and answers every record they complete, in order. Throws TooLong
    // when a header announces too long a payload; then nothing of this call is answered.
    std::vector<HelperRecord> feed(std::span<const std::uint8_t> bytes);

    // True while a header or payload has begun and not finished.
    bool hasPartialRecord() const { return !waiting_.empty(); }

private:
    Bytes waiting_;
};

} // namespace tovi::video
