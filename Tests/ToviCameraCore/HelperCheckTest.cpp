/*
 * Tests HelperCheck, which records named steps with outcomes and passes once any step passes, and
 * its signing ID comparison.
 */
#include "ToviCameraCore/HelperCheck.hpp"

#include <gtest/gtest.h>

using tovi::camera::HelperCheck;
using Outcome = HelperCheck::Outcome;

// record returns whether the check has passed so far; the summary names only the first passed
// step, while a failed check joins each step's name and reason with semicolons.
TEST(HelperCheck, SummaryNamesTheFirstPassedStepOrEveryReason) {
    HelperCheck empty;
    EXPECT_FALSE(empty.passed());
    EXPECT_EQ(empty.summary(), "not confirmed: nothing to check");

    HelperCheck refused;
    EXPECT_FALSE(refused.record("reported signing id", Outcome::failed("is none")));
    EXPECT_FALSE(refused.record("pid", Outcome::failed("is 0")));
    EXPECT_FALSE(refused.passed());
    EXPECT_EQ(refused.summary(), "not confirmed: reported signing id is none; pid is 0");

    HelperCheck confirmed;
    confirmed.record("reported signing id", Outcome::failed("is none"));
    EXPECT_TRUE(confirmed.record("running code by pid", Outcome::passed()));
    confirmed.record("code on disk by path", Outcome::passed());
    EXPECT_TRUE(confirmed.passed());
    EXPECT_EQ(confirmed.summary(), "passed by running code by pid");
    EXPECT_EQ(confirmed.steps().size(), 3u);
}

TEST(HelperCheck, SameSigningID) {
    struct Case {
        std::optional<std::string_view> reported;
        std::optional<std::string_view> team;
        bool expected;
    };
    // The reported ID must equal the expected one or, given a team, be the team, a dot and the
    // expected ID. A team prefix with no team, another team or separator, a suffix or a cut ID are
    // refused.
    const Case cases[] = {
        {"now.zentorvik.camera", std::nullopt, true},
        {"now.zentorvik.camera", "1000", true},
        {"1000.now.zentorvik.camera", "1000", true},
        {"1000.now.zentorvik.camera", std::nullopt, false},
        {"1001.now.zentorvik.camera", "1000", false},
        {"1000xnow.zentorvik.camera", "1000", false},
        {"1000.now.zentorvik.camera.evil", "1000", false},
        {"now.zentorvik.cam", "1000", false},
        {std::nullopt, "1000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HelperCheck::sameSigningID(c.reported, "now.zentorvik.camera", c.team), c.expected)
            << c.reported.value_or("(none)") << " / " << c.team.value_or("(none)");
    }
}
