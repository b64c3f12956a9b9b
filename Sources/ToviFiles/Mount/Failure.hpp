#pragma once

#include <exception>
#include <string>

namespace tovi::fileprovider {

// What a failed operation becomes at the file-system interface: an errno and, when the error carries a
// sentence for the user, that sentence.
struct Failure {
    int error = 0;
    std::string message;

    // no such item: ENOENT; filename collision: EEXIST; server unreachable: EHOSTDOWN; deletion rejected,
    // excluded from sync, no permission: EPERM; directory not empty: ENOTEMPTY; a platform error: its errno;
    // anything else, the Cocoa write error with the device's message among it: EIO.
    static Failure of(std::exception_ptr error);
};

} // namespace tovi::fileprovider
