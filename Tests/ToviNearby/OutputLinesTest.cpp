/*
 * Checks that `OutputLines` over a pipe never blocks its callers once the reader stops reading.
 * Every `say` line must arrive complete and in order, while `sayIfRoom` lines may be dropped.
 * Thousands of lines are written before anything is read, then the pipe is drained and split into
 * lines to count both kinds.
 */
#include "ToviNearby/OutputLines.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace tovi;

TEST(OutputLines, AReaderThatStopsReadingHoldsUpNoCallerAndLosesNoReply) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    process::LineWriter writer(ends[1]);
    // 2000 lines of about 110 bytes each.
    constexpr int count = 2000; // ~220 KB: far more than the pipe holds while nobody reads
    std::string received;
    {
        nearby::OutputLines lines(writer, writer, 8);
        const auto output = lines.output();
        for (int i = 0; i < count; ++i) {
            output.say("reply " + std::to_string(i) + " " + std::string(100, 'x'));
            output.sayIfRoom("seen " + std::to_string(i));
        }
        // Every call above returned although the pipe filled: now the reader comes back.
        const std::string last = "reply " + std::to_string(count - 1) + " ";
        char buffer[65536];
        // Reading stops once the start of the last reply has arrived.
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
    // Splits on each newline; bytes after the final newline are not counted.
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
    // Fewer than 2000 "seen" lines shows that some were dropped.
    EXPECT_LT(seen, count); // the scan's lines gave way
}
