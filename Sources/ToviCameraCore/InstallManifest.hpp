#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

// What the camera helper's install leaves beside the installed extension, and what the extension's bundle
// says of itself. The helper writes the manifest when it installs; the extension reads both to know which
// program may feed it.
namespace tovi::camera::broker {

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Info.json of the extension's folder: its bundle identifier and the project's two versions.
struct BundleInfo {
    static constexpr const char* fileName = "Info.json";

    std::string identifier;   // CFBundleIdentifier
    std::string version;      // CFBundleVersion
    std::string shortVersion; // CFBundleShortVersionString

    // Throws ManifestError for a missing, oversized or malformed file.
    static BundleInfo read(const std::filesystem::path& file);

    bool operator==(const BundleInfo&) const = default;
};

// Install.json of the installed extension's folder.
struct InstallManifest {
    static constexpr const char* fileName = "Install.json";

    std::string version;              // the installed extension's CFBundleVersion
    std::string shortVersion;         // and its CFBundleShortVersionString
    std::filesystem::path helperPath; // absolute path of the helper program allowed to feed the camera
    std::string helperSha256;         // its digest, 64 lower-case hexadecimal digits

    // Throws ManifestError for a missing, oversized or malformed file, a relative helper path or a digest
    // that is not 64 lower-case hexadecimal digits.
    static InstallManifest read(const std::filesystem::path& file);
    // Writes the manifest whole or not at all (a temporary file renamed into place); throws ManifestError.
    void write(const std::filesystem::path& file) const;

    bool operator==(const InstallManifest&) const = default;
};

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal digits, read from an open descriptor
// (from its current offset). Throws ManifestError when a read fails or more than `limit` bytes come.
std::string sha256Hex(int descriptor, std::uint64_t limit = UINT64_MAX);
std::string sha256Hex(const std::filesystem::path& file);

} // namespace tovi::camera::broker
