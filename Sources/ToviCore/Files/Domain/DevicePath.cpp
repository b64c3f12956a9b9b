/*
 * Builds and takes apart phone paths as plain text, with no file-system access. Each function
 * finds "/" with find or rfind, so slashes are judged byte by byte.
 */
#include "ToviCore/Files/Domain/DevicePath.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"

namespace tovi::files {

std::string DevicePath::join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += name;
    return path;
}

std::string DevicePath::parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

std::string DevicePath::lastComponent(std::string_view path) {
    if (path == "/") {
        return "/";
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    // For example, "/sdcard/DCIM/" loses its final "/" and gives "DCIM", while "name" with no "/"
    // comes back whole.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool DevicePath::isValidName(std::string_view name) {
    const std::string_view trimmed = text::trimmingHorizontalSpace(name);
    if (trimmed.empty() || trimmed == "." || trimmed == "..") {
        return false;
    }
    // The "/" and NUL checks look at the untrimmed name, so " .. " is rejected because it trims to
    // "..", but " a " is kept with its spaces.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace tovi::files
