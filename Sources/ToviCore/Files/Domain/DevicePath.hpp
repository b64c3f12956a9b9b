#pragma once

#include <string>
#include <string_view>

namespace tovi::files {

// Phone paths: absolute texts with "/" as the separator, exactly as the phone names them.
struct DevicePath {
    DevicePath() = delete;

    // The folder path, then "/" unless it already ends with one, then the name unchanged.
    static std::string join(std::string_view folder, std::string_view name);

    // The text before the last "/"; "/" when there is no "/" or the only one is the first character.
    static std::string parent(std::string_view path);

    // The text after the last "/", a "/" at the very end ignored; "/" stays "/".
    static std::string lastComponent(std::string_view path);

    // Whether a user-given name may become the name of a phone file or folder: not blank (tab and Unicode
    // space separators trimmed for this check only), not "." or "..", no "/" and no NUL inside.
    static bool isValidName(std::string_view name);
};

} // namespace tovi::files
