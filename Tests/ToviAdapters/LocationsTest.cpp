#include "ToviAdapters/Files/Locations.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tovi::files;

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class Environment {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace

TEST(Locations, GivenPlacesWinThenTheXDGDirectories) {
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

    environment.set("HOME", nullptr);
    environment.set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(Locations::applicationSupport(), std::nullopt);
}
