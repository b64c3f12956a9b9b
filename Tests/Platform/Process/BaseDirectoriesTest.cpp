/*
 * Checks the XDG base-directory lookups. An XDG variable is used only when it holds an absolute
 * path; otherwise the lookup falls back to .cache, .local/share or .config under HOME, and HOME
 * must be absolute too. The runtime directory has no fallback. Each case sets all four XDG
 * variables to one value in a fresh Environment.
 */
#include "Platform/Process/BaseDirectories.hpp"

#include "Environment.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using tovi::process::BaseDirectories;

TEST(BaseDirectories, TakeOnlyAbsolutePathsAndFallBackToHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> cache; // nullopt: none known
        std::optional<std::string> data;
        std::optional<std::string> config;
    };
    // The cases are, in order: an absolute XDG path, XDG unset, XDG empty, XDG relative, both
    // relative, and both unset. Only the first three kinds fall back to HOME, and only when HOME
    // is absolute.
    const std::vector<Case> cases = {
        {"/x", "/home/u", "/x", "/x", "/x"},
        {std::nullopt, "/home/u", "/home/u/.cache", "/home/u/.local/share", "/home/u/.config"},
        {"", "/home/u", "/home/u/.cache", "/home/u/.local/share", "/home/u/.config"},
        {"relative", "/home/u", "/home/u/.cache", "/home/u/.local/share", "/home/u/.config"},
        {"relative", "also/relative", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        tovi::testing::Environment environment;
        const char* xdg = c.xdg ? c.xdg->c_str() : nullptr;
        environment.set("HOME", c.home ? c.home->c_str() : nullptr);
        for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            environment.set(name, xdg);
        }
        const auto text = [](const std::optional<std::filesystem::path>& path) {
            return path ? std::optional(path->string()) : std::nullopt;
        };
        const std::string trace = c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)");
        EXPECT_EQ(text(BaseDirectories::cacheHome()), c.cache) << trace;
        EXPECT_EQ(text(BaseDirectories::dataHome()), c.data) << trace;
        EXPECT_EQ(text(BaseDirectories::configHome()), c.config) << trace;
        // The runtime directory is expected only when the XDG value starts with '/'. With
        // "relative" and HOME /home/u it has none.
        EXPECT_EQ(text(BaseDirectories::runtimeDirectory()),
                  c.xdg && c.xdg->starts_with('/') ? c.xdg : std::nullopt)
            << trace;
    }
}
