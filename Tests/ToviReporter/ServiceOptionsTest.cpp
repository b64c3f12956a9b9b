/*
 * Checks two pieces of reporter configuration: how ServiceOptions::url joins a path below a
 * configured endpoint, and where defaultSpool puts the report directory depending on
 * XDG_CACHE_HOME and HOME.
 */
#include "ToviReporter/ServiceOptions.hpp"

#include <gtest/gtest.h>

using tovi::reporter::ServiceOptions;

TEST(ServiceOptions, JoinsPathsBelowTheEndpointKeepingItsOwnPath) {
    // Each pair is an endpoint and the URL expected for "events". One or more trailing slashes
    // collapse into a single separator, and a path the endpoint already has stays in front.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/events"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/events"},
        {"https://collector.example/v1/app", "https://collector.example/v1/app/events"},
        {"https://collector.example/v1/app//", "https://collector.example/v1/app/events"},
    };
    for (const auto& [base, url] : cases) {
        ServiceOptions options;
        options.endpoint = base;
        EXPECT_EQ(options.url("events"), url) << base;
    }
    // Options with no endpoint yield no URL at all rather than a relative one.
    EXPECT_EQ(ServiceOptions{}.url("events"), std::nullopt);
}

TEST(ServiceOptions, TheDefaultSpoolLiesInTheUsersCache) {
    ::setenv("XDG_CACHE_HOME", "/cache/of/user", 1);
    // An absolute XDG_CACHE_HOME is taken as the cache root, with "Tovi Reporter/reports" below
    // it.
    EXPECT_EQ(tovi::reporter::defaultSpool(), "/cache/of/user/Tovi Reporter/reports");
    // A relative XDG_CACHE_HOME is invalid and ignored.
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", "/home/user", 1);
    // A relative value falls back to HOME/.cache.
    EXPECT_EQ(tovi::reporter::defaultSpool(), "/home/user/.cache/Tovi Reporter/reports");
    ::unsetenv("XDG_CACHE_HOME");
    // An unset XDG_CACHE_HOME takes the same HOME fallback.
    EXPECT_EQ(tovi::reporter::defaultSpool(), "/home/user/.cache/Tovi Reporter/reports");
}
