/*
 * Helpers run once at process start: they fill closed standard descriptors with /dev/null and set
 * SIGPIPE to be ignored.
 */
#include "Platform/Process/Start.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tovi::process {

void reopenClosedStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // Only a failure with EBADF counts as closed. Any other result leaves the descriptor
        // alone.
        if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, which is this one.
        UniqueFd opened(::open("/dev/null", O_RDWR));
        // If open took this number, release keeps UniqueFd from closing it. Otherwise dup2 copies
        // it there and the extra descriptor is closed.
        if (opened.get() == descriptor) {
            opened.release();
        } else if (opened) {
            ::dup2(opened.get(), descriptor);
        }
    }
}

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace tovi::process
