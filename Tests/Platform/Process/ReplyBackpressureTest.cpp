#include "Platform/Process/ReplyBackpressure.hpp"

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Process/LineReader.hpp"

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace tovi;

namespace {

// A line program on a main queue that the test serves itself (never waiting, so only what has already
// happened can run): each input line gets one reply, and input is held back while replies wait unread.
class ProgramOnPipes : public ::testing::Test {
protected:
    static constexpr std::size_t bound = 64 << 10;

    // Standard input (the test writes it without waiting), output (read without waiting) and error.
    struct Pipes {
        Pipes() {
            for (int* ends : {input, output, error}) {
                EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            }
            ::fcntl(input[1], F_SETFL, O_NONBLOCK);
            ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        }
        ~Pipes() {
            for (int* ends : {input, output, error}) {
                ::close(ends[0]);
                ::close(ends[1]);
            }
        }
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        int error[2] = {-1, -1};
    };

    ProgramOnPipes() { reader.start(); }

    // Runs what is ready; answers whether anything ran.
    bool serve() {
        bool ran = false;
        while (queue.loop()->poll() > 0) {
            ran = true;
        }
        return ran;
    }

    // Writes what the input pipe takes of `text` from `offered` on; answers whether it took anything.
    bool offer(const std::string& text, std::size_t& offered) {
        const ssize_t written = ::write(pipes.input[1], text.data() + offered, text.size() - offered);
        if (written <= 0) {
            EXPECT_EQ(errno, EAGAIN);
            return false;
        }
        offered += static_cast<std::size_t>(written);
        return true;
    }

    // Reads what the output pipe holds.
    void collect() {
        std::array<char, 65536> buffer;
        for (ssize_t got; (got = ::read(pipes.output[0], buffer.data(), buffer.size())) > 0;) {
            received.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    Pipes pipes;
    process::LineWriter outputWriter{pipes.output[1]};
    process::LineWriter errorWriter{pipes.error[1]};
    process::OutputLines lines{outputWriter, errorWriter};
    dispatch::MainQueue queue;
    process::ReplyBackpressure backpressure{lines, queue, bound, [this](bool hold) {
                                                if (hold) {
                                                    reader.pause();
                                                } else {
                                                    reader.resume();
                                                }
                                            }};
    std::size_t taken = 0;
    std::size_t most = 0; // bytes of replies waiting, at the most
    process::LineReader reader{pipes.input[0], queue,
                               process::LineReader::Handlers{
                                   [this](std::string line) {
                                       ++taken;
                                       lines.say("reply to " + line);
                                       most = std::max(most, lines.waitingOutput());
                                       backpressure.check();
                                   },
                                   [] {},
                                   {},
                               }};
    std::string received;
};

} // namespace

// 500,000 lines (7 MB of replies) while standard output isn't read: the program reads on only while the
// replies that wait stay within the bound and what one read of input brings; once the reader comes back it
// gets every reply, once and in order.
TEST_F(ProgramOnPipes, InputWaitsWhileRepliesPileUpUnreadAndNothingIsLostOrReordered) {
    constexpr std::size_t count = 500'000;
    std::string text;
    for (std::size_t line = 0; line < count; ++line) {
        text += "line " + std::to_string(line) + "\n";
    }
    // The replies of the lines of one read of input may come on top of the bound: at most 64 KiB / 7 of them
    // ("line 0" with its line feed is the shortest) and a line cut by the read, each at most 21 bytes.
    const std::size_t piece = (65536 / 7 + 1) * std::string("reply to line 499999\n").size();

    std::size_t offered = 0;
    for (bool moved = true; moved && offered < text.size();) {
        moved = offer(text, offered);
        moved = serve() || moved;
    }
    EXPECT_LE(most, bound + piece);
    EXPECT_LT(taken, count / 10); // the rest waits in the input

    // The reader comes back.
    while (received.size() < text.size() + count * std::string("reply to ").size()) {
        collect();
        if (offered < text.size()) {
            offer(text, offered);
        }
        serve();
    }
    EXPECT_EQ(taken, count);
    EXPECT_LE(most, bound + piece);
    std::size_t line = 0;
    for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1) {
        ASSERT_EQ(received.substr(start, end - start), "reply to line " + std::to_string(line++));
    }
    EXPECT_EQ(line, count);
}
