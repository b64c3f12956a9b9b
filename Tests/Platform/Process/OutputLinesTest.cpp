#include "Platform/Process/OutputLines.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tovi;
using process::LineWriter;
using process::OutputLines;

namespace {

// A pipe that the test reads, and that it can fill so that the next write waits until it reads.
class Pipe {
public:
    Pipe() {
        EXPECT_EQ(::pipe(ends_), 0);
        ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    int writeEnd() const { return ends_[1]; }

    // Fills the pipe with empty lines, to the last byte.
    void fill() {
        const std::string lines(4096, '\n');
        for (std::size_t size : {lines.size(), std::size_t{1}}) {
            while (::write(ends_[1], lines.data(), size) > 0) {
            }
            EXPECT_EQ(errno, EAGAIN);
        }
    }

    // The lines read up to and with the first that begins with `last`, empty ones left out.
    std::vector<std::string> readThrough(const std::string& last) {
        std::vector<std::string> lines;
        while (lines.empty() || lines.back().rfind(last, 0) != 0) {
            const auto end = pending_.find('\n');
            if (end == std::string::npos) {
                std::array<char, 65536> buffer;
                const ssize_t got = ::read(ends_[0], buffer.data(), buffer.size());
                if (got <= 0) {
                    ADD_FAILURE() << "the pipe ended before " << last;
                    break;
                }
                pending_.append(buffer.data(), static_cast<std::size_t>(got));
                continue;
            }
            if (end > 0) {
                lines.push_back(pending_.substr(0, end));
            }
            pending_.erase(0, end + 1);
        }
        return lines;
    }

private:
    int ends_[2] = {-1, -1};
    std::string pending_;
};

} // namespace

TEST(OutputLines, AReaderThatStopsReadingHoldsUpNoCallerAndLosesNoReply) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    LineWriter writer(ends[1]);
    constexpr int count = 2000; // ~220 KB: far more than the pipe holds while nobody reads
    std::string received;
    {
        OutputLines lines(writer, writer, {.roomy = 8});
        for (int i = 0; i < count; ++i) {
            lines.say("reply " + std::to_string(i) + " " + std::string(100, 'x'));
            lines.sayIfRoom("seen " + std::to_string(i));
        }
        // Every call above returned although the pipe filled: now the reader comes back.
        const std::string last = "reply " + std::to_string(count - 1) + " ";
        char buffer[65536];
        while (received.find(last) == std::string::npos) {
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            ASSERT_GT(got, 0);
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(ends[0]);
    ::close(ends[1]);

    int replies = 0;
    int seen = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = received.substr(start, end - start);
        if (line.rfind("reply ", 0) == 0) {
            EXPECT_EQ(line, "reply " + std::to_string(replies) + " " + std::string(100, 'x'));
            ++replies;
        } else {
            EXPECT_EQ(line.rfind("seen ", 0), 0u) << line;
            ++seen;
        }
    }
    EXPECT_EQ(replies, count);
    EXPECT_LT(seen, count); // the scan's lines gave way
}

// With both pipes full, nothing is written until the test reads: what waits is exactly what was given.
TEST(OutputLines, WhileTheirReaderIsAwayNotesAndStaleRepliesGiveWayAndTheNextNoteCountsTheDropped) {
    Pipe output, error;
    LineWriter outputWriter(output.writeEnd()), errorWriter(error.writeEnd());
    OutputLines lines(outputWriter, errorWriter, {.roomy = 4, .notes = 8});
    output.fill();
    error.fill();

    lines.say("reply 0");
    lines.say("reply 1");
    for (int i = 0; i < 5; ++i) {
        lines.sayIfRoom("seen " + std::to_string(i)); // two of these make four waiting
    }
    lines.say("reply 2"); // a reply never gives way
    for (int i = 0; i < 100; ++i) {
        lines.note("note " + std::to_string(i));
    }

    EXPECT_EQ(output.readThrough("reply 2"),
              (std::vector<std::string>{"reply 0", "reply 1", "seen 0", "seen 1", "reply 2"}));
    std::vector<std::string> notes = error.readThrough("note 7");
    lines.note("Unknown command: x");
    const auto after = error.readThrough("Unknown command: ");
    notes.insert(notes.end(), after.begin(), after.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back("note " + std::to_string(i));
    }
    expected.push_back("Unknown command: x (92 earlier notes dropped)");
    EXPECT_EQ(notes, expected);

    // With the notes written, the next is taken again.
    lines.note("last");
    EXPECT_EQ(error.readThrough("last"), std::vector<std::string>{"last"});
}

TEST(OutputLines, TellsTheBytesOfRepliesWaitingAndWhenTheyDrainBelowABound) {
    Pipe output, error;
    LineWriter outputWriter(output.writeEnd()), errorWriter(error.writeEnd());
    OutputLines lines(outputWriter, errorWriter);
    output.fill();
    EXPECT_EQ(lines.waitingOutput(), 0u);
    for (int i = 0; i < 10; ++i) {
        lines.say(std::to_string(i) + std::string(998, 'r')); // 1,000 bytes with its line feed
    }
    lines.note("notes aren't counted");
    EXPECT_EQ(lines.waitingOutput(), 10'000u);

    bool atOnce = false;
    lines.whenOutputBelow(10'001, [&] { atOnce = true; });
    EXPECT_TRUE(atOnce); // below already: called there and then
    std::promise<std::size_t> belowHalf, empty;
    lines.whenOutputBelow(5'000, [&] { belowHalf.set_value(lines.waitingOutput()); });
    lines.whenOutputBelow(1, [&] { empty.set_value(lines.waitingOutput()); });
    auto half = belowHalf.get_future();
    EXPECT_EQ(half.wait_for(std::chrono::seconds(0)), std::future_status::timeout); // nothing can be written

    EXPECT_EQ(output.readThrough("9").size(), 10u);
    EXPECT_EQ(half.get(), 4'000u); // right after the write that brought it below, not later
    EXPECT_EQ(empty.get_future().get(), 0u);
    EXPECT_EQ(error.readThrough("notes"), std::vector<std::string>{"notes aren't counted"});
}

// A reply kept back behind one still owed counts as waiting from hold() to letGo(): a reader waiting for
// the replies to drain is told when the last held one goes, also while nothing is being written.
TEST(OutputLines, HeldRepliesCountAsWaitingAndLettingThemGoWakesWhoWaitsForThemToDrain) {
    Pipe output, error;
    LineWriter outputWriter(output.writeEnd()), errorWriter(error.writeEnd());
    OutputLines lines(outputWriter, errorWriter);
    const std::string first = "first" + std::string(994, 'h'), second = "second" + std::string(993, 'h');
    lines.hold(first);
    lines.hold(second); // 2,000 bytes with their line feeds
    EXPECT_EQ(lines.waitingOutput(), 2'000u);

    bool belowOne = false, belowHalf = false;
    lines.whenOutputBelow(1'001, [&] { belowHalf = true; });
    lines.whenOutputBelow(1, [&] { belowOne = true; });
    lines.letGo(first);
    EXPECT_TRUE(belowHalf); // in the letGo() that brought them below, not later
    EXPECT_FALSE(belowOne);
    EXPECT_EQ(lines.waitingOutput(), 1'000u);

    // Said before it is let go, as a line held in order is: the count doesn't dip between the two, and the
    // waiter is told once the line has been written.
    output.fill();
    std::promise<std::size_t> empty;
    lines.whenOutputBelow(1, [&] { empty.set_value(lines.waitingOutput()); });
    lines.say(second);
    lines.letGo(second);
    EXPECT_EQ(lines.waitingOutput(), 1'000u);
    auto drained = empty.get_future();
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)),
              std::future_status::timeout); // nothing can be written
    EXPECT_EQ(output.readThrough("second"), std::vector<std::string>{second});
    EXPECT_EQ(drained.get(), 0u);
    EXPECT_TRUE(belowOne); // told with the other, in the order they asked
}

TEST(OutputLines, TellsWhenTheNotesTakenSoFarAreWritten) {
    Pipe output, error;
    LineWriter outputWriter(output.writeEnd()), errorWriter(error.writeEnd());
    OutputLines lines(outputWriter, errorWriter);
    error.fill();
    lines.note("first");
    lines.note("last");
    std::promise<void> written;
    lines.whenNotesWritten([&] { written.set_value(); });
    auto done = written.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(error.readThrough("last"), (std::vector<std::string>{"first", "last"}));
    done.get();
}
