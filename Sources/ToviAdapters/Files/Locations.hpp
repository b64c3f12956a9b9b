#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovi::files {

// Where the file provider's files lie. The host names each place on its command line; without that, the
// XDG base directories stand in for the places the sandbox gives on other systems. Empty or relative
// environment values count as unset, as the XDG base directory rules say.
struct Locations {
    Locations() = delete;

    // The shared container of an application group, which holds the bridge socket in "Bridge/files.sock":
    // `given`, else "$XDG_RUNTIME_DIR/<group>"; absent when neither is known.
    static std::optional<std::filesystem::path>
    groupContainer(std::string_view group, const std::optional<std::filesystem::path>& given = {});

    // Application Support, which holds the saved indexes in "Tovi Files": `given`, else $XDG_DATA_HOME, else
    // "$HOME/.local/share"; absent when none of them is known.
    static std::optional<std::filesystem::path>
    applicationSupport(const std::optional<std::filesystem::path>& given = {});

    // The temporary directory: $TMPDIR, else /tmp.
    static std::filesystem::path temporaryDirectory();
};

} // namespace tovi::files
