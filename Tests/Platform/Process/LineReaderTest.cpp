#include "Platform/Process/LineReader.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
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

std::span<const std::byte> bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

TEST(LineSplitter, CutsAtLineFeedsAcrossFeeds) {
    struct Case {
        std::vector<std::string> feeds;
        std::vector<std::string> lines;
        std::string last; // what finish() gives, "" for nothing
    };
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
            for (auto& line : splitter.feed(bytes(feed))) {
                lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, c.lines) << c.feeds.front();
        std::string last;
        EXPECT_EQ(splitter.finish(last), !c.last.empty());
        EXPECT_EQ(last, c.last);
    }
}

namespace {

struct Collected {
    std::vector<std::string> lines;
    std::vector<bool> onQueue;
    std::promise<void> ended;
};

LineReader::Handlers collect(Collected& into, SerialQueue& queue,
                             std::function<bool(std::string_view)> stopsAfter = {}) {
    return LineReader::Handlers{
        [&into, &queue](std::string line) {
            into.lines.push_back(std::move(line));
            into.onQueue.push_back(queue.isCurrent());
        },
        [&into] { into.ended.set_value(); },
        std::move(stopsAfter),
    };
}

void writeText(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

} // namespace

TEST(LineReader, HandsLinesSplitAcrossReadsToTheQueueThenTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    SerialQueue queue("q");
    Collected got;
    LineReader reader(fds[0], queue, collect(got, queue));
    reader.start();
    writeText(fds[1], "first li");
    writeText(fds[1], "ne\r\nsecond\n\nthi");
    writeText(fds[1], "rd");
    ::close(fds[1]);
    got.ended.get_future().wait();
    EXPECT_EQ(got.lines, (std::vector<std::string>{"first line", "second", "", "third"}));
    EXPECT_EQ(got.onQueue, std::vector<bool>(4, true));
    ::close(fds[0]);
}

TEST(LineReader, StopsReadingAfterTheLineThatSaysSo) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    SerialQueue queue("q");
    Collected got;
    LineReader reader(fds[0], queue,
                      collect(got, queue, [](std::string_view line) { return line == "bye"; }));
    reader.start();
    // All three lines arrive in one read; the one after "bye" must still never be handed over.
    writeText(fds[1], "hello\nbye\nafter\n");
    got.ended.get_future().wait();
    queue.sync([] {});
    EXPECT_EQ(got.lines, (std::vector<std::string>{"hello", "bye"}));
    ::close(fds[1]);
    ::close(fds[0]);
}

TEST(LineReader, ANonBlockingInputWaitsInsteadOfEnding) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    SerialQueue queue("q");
    Collected got;
    LineReader reader(fds[0], queue, collect(got, queue));
    reader.start();
    writeText(fds[1], "one\n");
    writeText(fds[1], "two\n");
    ::close(fds[1]);
    got.ended.get_future().wait();
    EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two"}));
    ::close(fds[0]);
}

TEST(LineReader, DestroyingItStopsAReaderThatWaitsForInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    SerialQueue queue("q");
    Collected got;
    {
        LineReader reader(fds[0], queue, collect(got, queue));
        reader.start();
    }
    ::close(fds[1]);
    ::close(fds[0]);
    SUCCEED();
}
