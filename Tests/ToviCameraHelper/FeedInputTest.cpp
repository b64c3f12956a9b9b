#include "ToviCameraHelper/FeedInput.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using tovi::camera::FeedInput;
using Outcome = FeedInput::Outcome;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        closeWrite();
        ::close(read);
    }
    void put(const std::string& bytes) const {
        EXPECT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

} // namespace

// What one fill of 6 bytes answers, for what waits on the input and on the stop. A test that hung would be a
// read that waits although the stop came.
TEST(FeedInput, FillsUntilTheEndOrTheStopAndTheStopWins) {
    struct Case {
        const char* what;
        std::string input;
        bool inputEnds;
        bool stop;
        Outcome outcome;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"a whole buffer", "abcdefgh", false, false, Outcome::read, 6},
        {"the end in the middle", "abc", true, false, Outcome::ended, 3},
        {"the end at once", "", true, false, Outcome::ended, 0},
        {"a stop while nothing comes", "", false, true, Outcome::stopped, 0},
        {"a stop in the middle", "abc", false, true, Outcome::stopped, 0},
        {"a stop beside a whole buffer", "abcdefgh", true, true, Outcome::stopped, 0},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        Pipe input;
        Pipe stop;
        input.put(entry.input);
        if (entry.inputEnds) {
            input.closeWrite();
        }
        if (entry.stop) {
            stop.put("!");
        }
        FeedInput feedInput(input.read, stop.read);
        std::vector<std::byte> buffer(6);
        const FeedInput::Read got = feedInput.fill(buffer);
        EXPECT_EQ(got.outcome, entry.outcome);
        EXPECT_EQ(got.bytes, entry.bytes);
        EXPECT_EQ(feedInput.stopped(), entry.stop);
    }
}

TEST(FeedInput, AFailedReadSaysWhyAndAStopAlsoEndsAWaitForOutput) {
    const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FeedInput notAStream(folder);
    std::vector<std::byte> buffer(4);
    const FeedInput::Read got = notAStream.readSome(buffer);
    ::close(folder);
    EXPECT_EQ(got.outcome, Outcome::failed);
    EXPECT_EQ(got.error, EISDIR);

    // The main application reads no line: the output is full, and the stop ends the wait for room.
    Pipe output;
    ASSERT_EQ(::fcntl(output.write, F_SETFL, O_NONBLOCK), 0);
    const std::string page(4096, 'x');
    while (::write(output.write, page.data(), page.size()) > 0) {
    }
    Pipe input;
    Pipe stop;
    FeedInput feedInput(input.read, stop.read);
    stop.put("!");
    EXPECT_FALSE(feedInput.waitForOutput(output.write));
    EXPECT_TRUE(feedInput.stopped());
    // Without a stop, an output with room answers at once.
    Pipe roomy;
    FeedInput unstoppable(input.read);
    EXPECT_TRUE(unstoppable.waitForOutput(roomy.write));
}
