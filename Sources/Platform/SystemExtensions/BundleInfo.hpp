#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovi::systemextensions {

// The information file ("Info.json") of an extension bundle: its identifier and its two versions.
struct BundleInfo {
    static constexpr const char* fileName = "Info.json";
    // A larger file is no information file of ours.
    static constexpr std::uintmax_t maxBytes = 65'536;

    std::string identifier;
    std::optional<std::string> version;      // "CFBundleVersion"
    std::optional<std::string> shortVersion; // "CFBundleShortVersionString"

    bool operator==(const BundleInfo&) const = default;

    // The information file in `folder`; absent when it is missing, too large, no JSON object or has no
    // identifier. A version that is missing or no text is absent.
    static std::optional<BundleInfo> read(const std::filesystem::path& folder);
};

} // namespace tovi::systemextensions
