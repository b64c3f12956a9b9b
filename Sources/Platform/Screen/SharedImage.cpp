/*
 * Sets up a buffer that the X server and this process both map, so MIT-SHM image reads land in it
 * directly. The constructor tries a memfd, whose descriptor is sent to the server, and falls back
 * to a System V segment if that leaves no mapping. A non-null data_ marks success and tells the
 * destructor what to undo, while systemV_ chooses shmdt over munmap.
 */
#include "Platform/Screen/SharedImage.hpp"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

namespace tovi::screen {

SharedImage::SharedImage(X11Connection& connection, std::size_t size) : connection_(connection), size_(size) {
    // A failed version query leaves data_ null, so the image reads as not attached.
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection.get(), xcb_shm_query_version(connection.get()), nullptr));
    if (!version) {
        return;
    }
    segment_ = xcb_generate_id(connection.get());
    // For example, version 1.1 skips the descriptor path, while 1.2 or 2.0 tries it.
    if (version->major_version > 1 || version->minor_version >= 2) {
        attachDescriptor();
    }
    if (data_ == nullptr) {
        attachSystemV();
    }
}

SharedImage::~SharedImage() {
    if (data_ == nullptr) {
        return;
    }
    // The server is told to detach and the request is flushed before this side unmaps.
    xcb_shm_detach(connection_.get(), segment_);
    xcb_flush(connection_.get());
    if (systemV_) {
        shmdt(data_);
    } else {
        munmap(data_, size_);
    }
}

bool SharedImage::attachChecked(xcb_void_cookie_t cookie) {
    Reply<xcb_generic_error_t> error(xcb_request_check(connection_.get(), cookie));
    return !error;
}

void SharedImage::attachDescriptor() {
    const int descriptor = memfd_create("tovi-screen", MFD_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    void* mapped = MAP_FAILED;
    // A fresh memfd has length zero, so it must be grown to size_ before it can be mapped.
    if (ftruncate(descriptor, static_cast<off_t>(size_)) == 0) {
        mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    }
    if (mapped == MAP_FAILED) {
        close(descriptor);
        return;
    }
    // xcb sends the descriptor and closes it.
    if (attachChecked(xcb_shm_attach_fd_checked(connection_.get(), segment_, descriptor, 0))) {
        data_ = static_cast<std::uint8_t*>(mapped);
    } else {
        munmap(mapped, size_);
    }
}

void SharedImage::attachSystemV() {
    // IPC_RMID runs on every path after shmget succeeds, so the segment is removed even when
    // attaching fails.
    const int id = shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
    if (id < 0) {
        return;
    }
    void* attached = shmat(id, nullptr, 0);
    if (attached != reinterpret_cast<void*>(-1)) {
        if (attachChecked(
                xcb_shm_attach_checked(connection_.get(), segment_, static_cast<std::uint32_t>(id), 0))) {
            data_ = static_cast<std::uint8_t*>(attached);
            systemV_ = true;
        } else {
            shmdt(attached);
        }
    }
    // Gone once both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
}

} // namespace tovi::screen
