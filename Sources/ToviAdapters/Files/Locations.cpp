/*
 * Returns the provider's places: a path the caller gave always wins, otherwise the process's base
 * directories supply one, and the result is absent when neither is known.
 */
#include "ToviAdapters/Files/Locations.hpp"

#include "Platform/Process/BaseDirectories.hpp"

namespace tovi::files {

std::optional<std::filesystem::path>
Locations::groupContainer(std::string_view group, const std::optional<std::filesystem::path>& given) {
    if (given) {
        return given;
    }
    if (auto runtime = process::BaseDirectories::runtimeDirectory()) {
        // The group name becomes one more path component, so runtime directory R and group G give
        // R/G.
        return *runtime / group;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>
Locations::applicationSupport(const std::optional<std::filesystem::path>& given) {
    if (given) {
        return given;
    }
    return process::BaseDirectories::dataHome();
}

std::filesystem::path Locations::temporaryDirectory() {
    return process::BaseDirectories::temporaryDirectory();
}

} // namespace tovi::files
