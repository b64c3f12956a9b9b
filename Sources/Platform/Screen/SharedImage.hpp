#pragma once

#include "Platform/Screen/X11Connection.hpp"

#include <cstddef>
#include <cstdint>
#include <xcb/shm.h>

namespace tovi::screen {

// Memory that the X server writes pictures into (MIT-SHM), from a memfd where the server takes descriptors
// (MIT-SHM 1.2), else from System V shared memory. Where the server takes neither, the image is not
// attached() and pictures are read plainly. Used on the connection's thread; the connection outlives it.
class SharedImage final {
public:
    SharedImage(X11Connection& connection, std::size_t size);
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    bool attached() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    xcb_shm_seg_t segment() const { return segment_; }
    std::uint8_t* data() const { return data_; }

private:
    bool attachChecked(xcb_void_cookie_t cookie);
    void attachDescriptor();
    void attachSystemV();

    X11Connection& connection_;
    std::size_t size_;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* data_ = nullptr;
    bool systemV_ = false;
};

} // namespace tovi::screen
