#pragma once

#include "Platform/FileProvider/Progress.hpp"
#include "ToviCore/Files/Domain/Date.hpp"
#include "ToviCore/Files/Domain/DeviceFile.hpp"
#include "ToviCore/Files/Ports/FinderDeviceError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovi::files {

// The phone as the file provider reaches it. Every operation is synchronous and fails by throwing a
// FinderDeviceError; local file errors may pass through as std::system_error (std::filesystem_error).
// Operations are called from several threads at once (downloads and thumbnails beside the domain's queue),
// so an implementation keeps no state shared between calls, or guards it.
class FinderDevice {
public:
    // The folders whose contents changed since a token, and the token to give next time.
    struct Changes {
        std::optional<std::vector<std::string>> folders; // absent: every folder may have changed
        std::optional<std::string> token;
    };

    virtual ~FinderDevice() = default;

    // The file or folder at `path`, with its full path; notFound when there is none.
    virtual DeviceFile stat(const std::string& path) = 0;
    // The folder's direct children in the phone's order, each with its full path.
    virtual std::vector<DeviceFile> list(const std::string& path) = 0;
    // On return `destination` holds the phone file's bytes; `progress` counts bytes as they arrive.
    virtual void download(const std::string& path, const std::filesystem::path& destination,
                          fileprovider::Progress& progress) = 0;
    // On return the phone file at `path` holds the local file's bytes; `modified` is the wanted modification
    // time, which an implementation may ignore.
    virtual void upload(const std::filesystem::path& file, const std::string& path, Date modified) = 0;
    virtual void makeFolder(const std::string& path) = 0;
    // A rename when only the name differs.
    virtual void move(const std::string& path, const std::string& to) = 0;
    // Named with a trailing underscore because `delete` is a keyword.
    virtual void delete_(const std::string& path) = 0;
    // A picture of the file for `size` pixels (the longer side), or absent when the phone has none.
    virtual std::optional<std::vector<std::byte>> thumbnail(const std::string& path, std::int64_t size);
    virtual Changes changes(const std::optional<std::string>& since);
};

inline std::optional<std::vector<std::byte>> FinderDevice::thumbnail(const std::string&, std::int64_t) {
    return std::nullopt;
}

inline FinderDevice::Changes FinderDevice::changes(const std::optional<std::string>&) {
    return {};
}

} // namespace tovi::files
