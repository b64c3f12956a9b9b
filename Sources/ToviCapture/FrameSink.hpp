#pragma once

#include "ToviCapture/Flv.hpp"

namespace tovi::capture {

// Where the FLV bytes go.
class FrameSink {
public:
    virtual ~FrameSink() = default;

    // Takes one FLV file header or one whole tag. Any thread; the order of the calls is kept.
    virtual void write(Bytes bytes) = 0;

    // Writes accepted and not yet finished.
    virtual int backlog() const = 0;
};

} // namespace tovi::capture
