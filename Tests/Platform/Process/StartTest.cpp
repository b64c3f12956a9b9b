/*
 * Checks in forked children that reopenClosedStandardDescriptors fills closed descriptors 0 to 2
 * without replacing open ones, and that ignoreSigpipe makes a write to a pipe with no reader fail
 * with EPIPE.
 */
#include "Platform/Process/Start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovi::process;

// Runs `body` in a forked child and answers its exit status, so descriptors 0-2 of the test stay untouched.
template <typename Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal, such as SIGPIPE, gives 100, which no body returns, so it always
    // counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Start, ClosedStandardDescriptorsAreReopenedOnDevNull) {
    for (int closed : {0, 1, 2}) {
        const int status = inChild([closed] {
            ::close(closed);
            // Closing 0 and 2 while 1 stays open checks that every gap is filled, not only the
            // lowest free number.
            if (closed == 0) {
                ::close(2); // two at once, with a gap between
            }
            reopenClosedStandardDescriptors();
            for (int fd = 0; fd <= 2; ++fd) {
                if (::fcntl(fd, F_GETFD) < 0) {
                    return 1;
                }
            }
            // With 0 to 2 all in use, open must answer 3 or more; a lower number means a gap
            // stayed closed.
            const int next = ::open("/dev/null", O_RDONLY);
            return next >= 3 ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << "descriptor " << closed;
    }
}

TEST(Start, OpenDescriptorsAreLeftAlone) {
    const int status = inChild([] {
        struct stat before {};
        ::fstat(1, &before);
        reopenClosedStandardDescriptors();
        struct stat after {};
        ::fstat(1, &after);
        return before.st_ino == after.st_ino && before.st_dev == after.st_dev ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(Start, IgnoringSigpipeTurnsAWriteToAClosedPipeIntoEpipe) {
    const int status = inChild([] {
        ::signal(SIGPIPE, SIG_DFL);
        ignoreSigpipe();
        int fds[2];
        ::pipe(fds);
        ::close(fds[0]);
        const bool epipe = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
        return epipe ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}
