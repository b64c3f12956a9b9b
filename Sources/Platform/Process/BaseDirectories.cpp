/*
 * Resolves XDG base directories from the environment. Each uses its variable when that holds an
 * absolute path, else a fixed path under HOME, and answers nothing when neither is usable. The
 * runtime directory has no fallback; the temporary directory falls back to /tmp.
 */
#include "Platform/Process/BaseDirectories.hpp"

#include <cstdlib>

namespace tovi::process {

// An unset variable, or one not starting with '/' (empty included), counts as absent.
std::optional<std::filesystem::path> BaseDirectories::absolute(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

namespace {

// HOME must itself be absolute: HOME=/home/a gives /home/a/.cache.
std::optional<std::filesystem::path> inHome(const std::filesystem::path& below) {
    if (auto home = BaseDirectories::absolute("HOME")) {
        return *home / below;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> BaseDirectories::cacheHome() {
    if (auto cache = absolute("XDG_CACHE_HOME")) {
        return cache;
    }
    return inHome(".cache");
}

std::optional<std::filesystem::path> BaseDirectories::dataHome() {
    if (auto data = absolute("XDG_DATA_HOME")) {
        return data;
    }
    return inHome(std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> BaseDirectories::configHome() {
    if (auto config = absolute("XDG_CONFIG_HOME")) {
        return config;
    }
    return inHome(".config");
}

std::optional<std::filesystem::path> BaseDirectories::runtimeDirectory() {
    return absolute("XDG_RUNTIME_DIR");
}

std::filesystem::path BaseDirectories::temporaryDirectory() {
    return absolute("TMPDIR").value_or("/tmp");
}

} // namespace tovi::process
