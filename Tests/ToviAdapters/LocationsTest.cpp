/*
 * Checks the order in which Locations picks directories: a path given by the caller wins, then
 * XDG_RUNTIME_DIR joined with the group name, XDG_DATA_HOME and TMPDIR, then HOME's .local/share
 * and /tmp.
 */
#include "ToviAdapters/Files/Locations.hpp"

#include "Environment.hpp"

#include <gtest/gtest.h>

using namespace tovi::files;

using tovi::testing::Environment;

TEST(Locations, GivenPlacesWinThenTheXDGDirectories) {
    // Each set() changes the process environment that Locations reads; passing nullptr unsets the
    // variable.
    Environment environment;
    environment.set("XDG_RUNTIME_DIR", "/run/user/7");
    environment.set("XDG_DATA_HOME", "/home/u/data");
    environment.set("HOME", "/home/u");
    environment.set("TMPDIR", "/var/tmp/u");
    EXPECT_EQ(Locations::groupContainer("G"), "/run/user/7/G");
    EXPECT_EQ(Locations::groupContainer("G", "/given"), "/given");
    EXPECT_EQ(Locations::applicationSupport(), "/home/u/data");
    EXPECT_EQ(Locations::applicationSupport("/given"), "/given");
    EXPECT_EQ(Locations::temporaryDirectory(), "/var/tmp/u");

    // Empty and relative values count as unset.
    environment.set("XDG_RUNTIME_DIR", "");
    environment.set("XDG_DATA_HOME", "relative/data");
    environment.set("TMPDIR", nullptr);
    EXPECT_EQ(Locations::groupContainer("G"), std::nullopt);
    EXPECT_EQ(Locations::applicationSupport(), "/home/u/.local/share");
    EXPECT_EQ(Locations::temporaryDirectory(), "/tmp");

    // With neither XDG_DATA_HOME nor HOME usable, applicationSupport has no answer, while
    // temporaryDirectory still falls back to /tmp.
    environment.set("HOME", nullptr);
    environment.set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(Locations::applicationSupport(), std::nullopt);
}
