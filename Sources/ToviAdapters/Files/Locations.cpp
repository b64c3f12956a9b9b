#include "ToviAdapters/Files/Locations.hpp"

#include <cstdlib>

namespace tovi::files {

namespace {

std::optional<std::filesystem::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    return path.is_absolute() ? std::optional(path) : std::nullopt;
}

} // namespace

std::optional<std::filesystem::path>
Locations::groupContainer(std::string_view group, const std::optional<std::filesystem::path>& given) {
    if (given) {
        return given;
    }
    if (auto runtime = environmentPath("XDG_RUNTIME_DIR")) {
        return *runtime / group;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>
Locations::applicationSupport(const std::optional<std::filesystem::path>& given) {
    if (given) {
        return given;
    }
    if (auto data = environmentPath("XDG_DATA_HOME")) {
        return data;
    }
    if (auto home = environmentPath("HOME")) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

std::filesystem::path Locations::temporaryDirectory() {
    return environmentPath("TMPDIR").value_or("/tmp");
}

} // namespace tovi::files
