#pragma once

#include <filesystem>
#include <optional>

namespace tovi::process {

// The XDG base directories, read from the environment. A value that is empty or relative counts as unset,
// as the XDG base directory rules say; so does a relative $HOME.
struct BaseDirectories {
    BaseDirectories() = delete;

    // $XDG_CACHE_HOME, else "$HOME/.cache".
    static std::optional<std::filesystem::path> cacheHome();
    // $XDG_DATA_HOME, else "$HOME/.local/share".
    static std::optional<std::filesystem::path> dataHome();
    // $XDG_CONFIG_HOME, else "$HOME/.config".
    static std::optional<std::filesystem::path> configHome();
    // $XDG_RUNTIME_DIR; it has no stand-in.
    static std::optional<std::filesystem::path> runtimeDirectory();
    // $TMPDIR, else /tmp.
    static std::filesystem::path temporaryDirectory();

    // The environment variable `name` when it holds an absolute path.
    static std::optional<std::filesystem::path> absolute(const char* name);
};

} // namespace tovi::process
