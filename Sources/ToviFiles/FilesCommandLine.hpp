#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace tovi::files {

// A command line that cannot be served; the message is a finished sentence.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Tovi Files" --domain <identifier> --display-name <name> --mountpoint <dir> [--group-container <dir>]
// [--state-dir <dir>] [--cache-dir <dir>] [--cache-limit <bytes>] [--poll-seconds <n>]
struct FilesCommandLine {
    std::string domain;
    std::string displayName;
    std::filesystem::path mountpoint;
    std::optional<std::filesystem::path> groupContainer; // default: see Locations::groupContainer
    std::optional<std::filesystem::path> stateDirectory; // default: see Locations::applicationSupport
    std::optional<std::filesystem::path> cacheDirectory;
    std::optional<std::uintmax_t> cacheLimit; // default: see ContentCache
    std::chrono::seconds pollInterval{15};    // 0: passes on SIGUSR1 only

    // Throws UsageError.
    static FilesCommandLine parse(std::span<const std::string> arguments);

    // The host's cache folder: --cache-dir, else "$XDG_CACHE_HOME/Tovi Files/<domain, / as _>", else the same
    // under "$HOME/.cache". Throws UsageError when none is known.
    std::filesystem::path cacheFolder() const;
};

} // namespace tovi::files
