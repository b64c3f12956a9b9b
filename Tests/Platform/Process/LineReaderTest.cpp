/*
 * Checks LineSplitter, which joins bytes fed in pieces into lines at line feeds, drops a single CR
 * before each line feed and cuts lines over its limit. It also checks LineReader, which reads a
 * pipe and hands each line to a serial queue, followed by the end. The LineReaderOnAPipe fixture
 * owns the pipe and records each line and whether it arrived on the queue. Its ended promise is
 * fulfilled by the end handler, and the tests wait on it before checking the lines.
 */
#include "Platform/Process/LineReader.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/LineSplitter.hpp"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using tovi::dispatch::SerialQueue;
using tovi::process::LineReader;
using tovi::process::LineSplitter;

namespace {

// Views the string's characters as bytes without copying, so the string must outlive the span.
std::span<const std::byte> bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

namespace tovi::process {
// Found by gtest through argument-dependent lookup, so failure messages print a Line as its quoted
// text, prefixed with "cut " when it was cut.
void PrintTo(const LineSplitter::Line& line, std::ostream* out) {
    *out << (line.cut ? "cut " : "") << ::testing::PrintToString(line.text);
}
} // namespace tovi::process

TEST(LineSplitter, CutsAtLineFeedsAcrossFeeds) {
    struct Case {
        std::vector<std::string> feeds;
        std::vector<std::string> lines;
        std::string last; // what finish() gives, "" for nothing
    };
    // Each case feeds the pieces in order. Lines must come out the same however the bytes are
    // split, and a CR counts only when a line feed directly follows it.
    const std::vector<Case> cases = {
        {{"one\ntwo\n"}, {"one", "two"}, ""},
        {{"o", "ne", "\nt", "wo\n"}, {"one", "two"}, ""},
        {{"crlf\r\n", "split\r", "\n"}, {"crlf", "split"}, ""},
        {{"only one\r\r\n"}, {"only one\r"}, ""}, // one CR goes, not two
        {{"\n\r\n"}, {"", ""}, ""},               // empty lines stay lines
        {{"mid\rline\n"}, {"mid\rline"}, ""},     // a CR inside stays
        {{"a\nunterminated"}, {"a"}, "unterminated"},
        {{"a\nlast\r"}, {"a"}, "last"},
        {{std::string("nul\0byte\n", 9)}, {std::string("nul\0byte", 8)}, ""},
    };
    for (const auto& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& feed : c.feeds) {
            // No line here comes near the default limit, so none may be marked cut.
            for (auto& line : splitter.feed(bytes(feed))) {
                EXPECT_FALSE(line.cut);
                lines.push_back(line.text);
            }
        }
        EXPECT_EQ(lines, c.lines) << c.feeds.front();
        const auto last = splitter.finish();
        // finish() gives a line only for bytes left without a line feed. An empty expected last
        // therefore means nothing, and "last\r" shows a trailing CR is dropped at the end too.
        EXPECT_EQ(last.has_value(), !c.last.empty());
        // A default Line has empty text, so the case with no last line compares "" to "".
        EXPECT_EQ(last.value_or(LineSplitter::Line{}).text, c.last);
    }
}

// A line over the limit comes out in its place, cut to its first bytes, however it arrives; the rest of it is
// skipped, and the lines around it are whole.
TEST(LineSplitter, CutsLinesOverItsLimitToTheirStart) {
    using Line = LineSplitter::Line;
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> feeds;
        std::vector<Line> lines;
        std::optional<Line> last;
    };
    // big is three times what is kept of a long line. With a limit of twice that, "send " + big is
    // over the limit, and its kept start is keptOfLongLine bytes: "send " then keptOfLongLine - 5
    // x's.
    const std::string big(3 * LineSplitter::keptOfLongLine, 'x');
    const std::string kept(LineSplitter::keptOfLongLine, 'x');
    // With limit 8, "123456789" is one byte over and comes out as "12345678" marked cut, whether
    // its CR and line feed arrive with it or in later feeds.
    const std::vector<Case> cases = {
        {"at the limit", 8, {"12345678\n"}, {{"12345678"}}, {}},
        {"at the limit with CR", 8, {"12345678\r\n"}, {{"12345678"}}, {}},
        {"one over", 8, {"a\n123456789\nb\n"}, {{"a"}, {"12345678", true}, {"b"}}, {}},
        {"one over, the CR arriving last",
         8,
         {"123456789", "\r", "\n", "b\n"},
         {{"12345678", true}, {"b"}},
         {}},
        {"the byte kept for a CR is none", 8, {"123456789\n"}, {{"12345678", true}}, {}},
        {"over in pieces", 8, {"1234", "5678", "9abc", "def\nnext\n"}, {{"12345678", true}, {"next"}}, {}},
        {"a long unterminated end", 8, {"a\n", std::string(100, 'x')}, {{"a"}}, Line{"xxxxxxxx", true}},
        {"a short unterminated end", 8, {std::string(100, 'x') + "\nend"}, {{"xxxxxxxx", true}}, Line{"end"}},
        {"a limit past what is kept",
         2 * LineSplitter::keptOfLongLine,
         {"send " + big + "\nok\n"},
         {{"send " + kept.substr(5), true}, {"ok"}},
         {}},
        {"kept across feeds",
         2 * LineSplitter::keptOfLongLine,
         {"se", "nd " + big.substr(0, 100), big + "\n"},
         {{"send " + kept.substr(5), true}},
         {}},
    };
    for (const auto& c : cases) {
        // Unlike the previous test, this passes the limit explicitly.
        LineSplitter splitter(c.limit);
        std::vector<Line> lines;
        for (const auto& feed : c.feeds) {
            for (auto& line : splitter.feed(bytes(feed))) {
                lines.push_back(std::move(line));
            }
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        // finish() is compared as an optional, so an empty {} case means no line may be left.
        EXPECT_EQ(splitter.finish(), c.last) << c.name;
    }
}

namespace {

// A reader on the read end of a pipe that the test writes into, handing lines to a serial queue.
struct LineReaderOnAPipe : ::testing::Test {
    // -1 marks an end already closed, so TearDown() closes only what is still open.
    int fds[2] = {-1, -1};
    SerialQueue queue{"q"};
    std::vector<std::string> lines;
    // Filled by the line handler alongside lines, so entry i tells whether line i was handed on
    // the queue's thread.
    std::vector<bool> onQueue;
    // Set by the end handler; a second end would call set_value() again, which throws and fails
    // the test.
    std::promise<void> ended;

    void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
    void TearDown() override {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The three handlers are given in Handlers' member order: each line, the end, and an optional
    // predicate after whose line reading stops. An empty stopsAfter never stops the reader.
    LineReader::Handlers handlers(std::function<bool(std::string_view)> stopsAfter = {}) {
        return LineReader::Handlers{
            [this](std::string line) {
                lines.push_back(std::move(line));
                onQueue.push_back(queue.isCurrent());
            },
            [this] { ended.set_value(); },
            std::move(stopsAfter),
        };
    }

    void write(const std::string& text) {
        // Requires the whole text to go in one write, which holds only while it fits in the pipe's
        // buffer.
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closing the write end gives the reader end of file; setting -1 keeps TearDown() from closing
    // it twice.
    void closeInput() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

} // namespace

TEST_F(LineReaderOnAPipe, HandsLinesSplitAcrossReadsToTheQueueThenTheEnd) {
    LineReader reader(fds[0], queue, handlers());
    reader.start();
    write("first li");
    // "\r\n" ends "first line" with its CR dropped, "\n\n" yields an empty line, and "thi" + "rd"
    // is only handed as "third" when the input ends.
    write("ne\r\nsecond\n\nthi");
    write("rd");
    closeInput();
    // The checks after this wait rely on every line having been handed before the end handler
    // runs.
    ended.get_future().wait();
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "", "third"}));
    EXPECT_EQ(onQueue, std::vector<bool>(4, true));
}

TEST_F(LineReaderOnAPipe, StopsReadingAfterTheLineThatSaysSo) {
    // The predicate picks "bye"; the test then waits for the end, so stopping still calls the end
    // handler.
    LineReader reader(fds[0], queue, handlers([](std::string_view line) { return line == "bye"; }));
    reader.start();
    // All three lines arrive in one read; the one after "bye" must still never be handed over.
    write("hello\nbye\nafter\n");
    ended.get_future().wait();
    // Runs everything already queued, so a line after "bye" handed late would still show up in
    // lines.
    queue.sync([] {});
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "bye"}));
}

TEST_F(LineReaderOnAPipe, ANonBlockingInputWaitsInsteadOfEnding) {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    LineReader reader(fds[0], queue, handlers());
    reader.start();
    write("one\n");
    write("two\n");
    closeInput();
    ended.get_future().wait();
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST_F(LineReaderOnAPipe, DestroyingItStopsAReaderThatWaitsForInput) {
    {
        LineReader reader(fds[0], queue, handlers());
        // The reader is left waiting on an empty pipe that is never closed; the test passes if
        // destroying it returns.
        reader.start();
    }
    SUCCEED();
}

TEST_F(LineReaderOnAPipe, SkipsLinesOverItsLimit) {
    LineReader::Handlers limited = handlers();
    // With lineLimit 8 and no longLine handler, the 100,000-byte line is dropped and the lines
    // around it are kept whole.
    limited.lineLimit = 8;
    LineReader reader(fds[0], queue, std::move(limited));
    reader.start();
    write("short\n" + std::string(100'000, 'x') + "\nafter\n");
    closeInput();
    ended.get_future().wait();
    EXPECT_EQ(lines, (std::vector<std::string>{"short", "after"}));
}

// Told of lines over the limit, the reader hands each one's start in its place among the others, the last
// unterminated one too.
TEST_F(LineReaderOnAPipe, HandsTheStartOfALineOverItsLimitInOrder) {
    LineReader::Handlers limited = handlers();
    limited.lineLimit = 8;
    // longLine receives the first 8 bytes of each line over the limit. The 20 y's left without a
    // line feed at the end are reported the same way, in order.
    limited.longLine = [this](std::string start) { lines.push_back("long: " + start); };
    LineReader reader(fds[0], queue, std::move(limited));
    reader.start();
    write("short\n" + std::string(100'000, 'x') + "\nafter\n" + std::string(20, 'y'));
    closeInput();
    ended.get_future().wait();
    EXPECT_EQ(lines, (std::vector<std::string>{"short", "long: xxxxxxxx", "after", "long: yyyyyyyy"}));
}
