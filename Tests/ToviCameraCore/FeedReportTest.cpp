/*
 * Tests FeedReport, which counts sent, taken and dropped pictures against nanosecond timestamps
 * and returns the lines to log. A summary comes at the first send or drop at least five seconds
 * after its period began, and resets the counts. A stall line comes once, three seconds after the
 * oldest untaken picture or the first drop of a run; didEnd reports what is left.
 */
#include "ToviCameraCore/FeedReport.hpp"

#include <gtest/gtest.h>

using tovi::camera::FeedReport;
using Lines = std::vector<std::string>;

namespace {

std::string summary(int sent, int taken, int dropped) {
    return "Tovi Camera feed: sent " + std::to_string(sent) + ", taken " + std::to_string(taken) +
           ", dropped " + std::to_string(dropped) + " (queue full)";
}

} // namespace

TEST(FeedReport, StartedLineNamesTheSize) {
    EXPECT_EQ(FeedReport::started(1280, 720),
              "Tovi Camera feed: started the camera's input at 1280 \u00d7 720");
}

TEST(FeedReport, SummaryEveryFiveSecondsOfSendsAndResetsTheCounts) {
    FeedReport report;
    EXPECT_EQ(report.didSend(0), Lines{}) << "the first call only starts the period";
    report.didTake();
    EXPECT_EQ(report.didSend(4'999'999'999), Lines{});
    report.didTake();
    // The send at exactly 5 s closes the period and counts in it: sends at 0, 4.999… and 5 s make
    // 3.
    EXPECT_EQ(report.didSend(5'000'000'000), Lines{summary(3, 2, 0)});
    EXPECT_EQ(report.sent(), 0);
    EXPECT_EQ(report.taken(), 0);
    EXPECT_EQ(report.dropped(), 0);
    report.didTake();
    EXPECT_EQ(report.didDrop(6'000'000'000), Lines{});
    EXPECT_EQ(report.didSend(10'000'000'000), Lines{summary(1, 1, 1)});
}

TEST(FeedReport, StallLineComesOnceBeforeTheSummary) {
    FeedReport report;
    EXPECT_EQ(report.didSend(1'000'000'000), Lines{});
    EXPECT_EQ(report.didSend(3'999'999'999), Lines{});
    // 3 s after the oldest untaken picture; the summary period (started at 1 s) is not over yet.
    EXPECT_EQ(report.didSend(4'000'000'000), Lines{FeedReport::stallLine});
    // At 6 s the period begun at 1 s ends; its four sends include the one at 6 s.
    EXPECT_EQ(report.didSend(6'000'000'000), Lines{summary(4, 0, 0)});
    EXPECT_EQ(report.didSend(20'000'000'000), Lines{summary(1, 0, 0)}) << "the stall line never comes again";
}

TEST(FeedReport, StallAndSummaryTogetherInThatOrder) {
    FeedReport report;
    EXPECT_EQ(report.didSend(0), Lines{});
    EXPECT_EQ(report.didSend(5'000'000'000), (Lines{FeedReport::stallLine, summary(2, 0, 0)}));
}

TEST(FeedReport, TakesKeepTheFeedHealthyAndDropsAloneStall) {
    FeedReport report;
    // A take after each send leaves no picture untaken, so these sends raise no stall.
    for (std::uint64_t t = 0; t <= 4'000'000'000; t += 1'000'000'000) {
        EXPECT_EQ(report.didSend(t), Lines{}) << t;
        report.didTake();
    }
    // A run of drops that a send ends, then a run that lasts 3 s.
    EXPECT_EQ(report.didDrop(4'100'000'000), Lines{});
    EXPECT_EQ(report.didSend(4'200'000'000), Lines{});
    report.didTake();
    EXPECT_EQ(report.didDrop(4'300'000'000), Lines{});
    // Sends at 0 to 4 s and 4.2 s make 6 with 6 takes; drops at 4.1 s, 4.3 s and now make 3. The
    // run from 4.3 s is just under 3 s old, short of a stall.
    EXPECT_EQ(report.didDrop(7'299'999'999), Lines{summary(6, 6, 3)})
        << "the earlier run was ended by the send";
    EXPECT_EQ(report.didDrop(7'300'000'000), Lines{FeedReport::stallLine});
}

TEST(FeedReport, DifferencesWrapAround) {
    FeedReport report;
    // One second before the counter wraps: later timestamps are numerically smaller, so only
    // modulo 2^64 differences give 3 s and 5 s.
    const std::uint64_t start = UINT64_MAX - 1'000'000'000;
    EXPECT_EQ(report.didSend(start), Lines{});
    EXPECT_EQ(report.didSend(start + 3'000'000'000), Lines{FeedReport::stallLine}) << "across the wrap";
    EXPECT_EQ(report.didSend(start + 5'000'000'000), Lines{summary(3, 0, 0)});
}

TEST(FeedReport, TheEndSaysTheRestSoEveryPictureIsInASummary) {
    EXPECT_EQ(FeedReport().didEnd(), Lines{}) << "nothing counted, nothing to say";
    FeedReport report;
    for (std::uint64_t t = 0; t < 7'000'000'000; t += 500'000'000) {
        if (t % 1'000'000'000 == 0) {
            report.didSend(t);
            report.didTake();
        } else {
            report.didDrop(t);
        }
    }
    // 14 pictures: the summary at 5 s holds the first 11, the end the other 3 (and the take of the picture
    // sent at 5 s, which came after that summary).
    EXPECT_EQ(report.didEnd(), Lines{summary(1, 2, 2)});
    EXPECT_EQ(report.didEnd(), Lines{}) << "said once";
}
