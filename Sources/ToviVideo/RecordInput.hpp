#pragma once

#include "ToviVideo/HelperRecord.hpp"

#include <cstdint>
#include <functional>

namespace tovi::video {

// The blocking read loop over the record stream on a descriptor.
struct RecordInput {
    // Why reading ended.
    struct End {
        enum class Kind {
            outOfStep, // a length field over the limit; `length` is the refused length
            ended,     // the input ended between records
            cut,       // the input ended inside a record
        };
        Kind kind = Kind::ended;
        std::int64_t length = 0;

        bool operator==(const End&) const = default;
    };

    // Reads records until the input ends, handing each to `handle` on this thread before reading on. A read
    // failure other than an interruption counts as the end of input; a non-blocking descriptor is waited on.
    static End read(int descriptor, const std::function<void(HelperRecord&& record)>& handle);
};

} // namespace tovi::video
