#pragma once

#include "ToviCore/Files/Domain/DeviceFile.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovi::files {

// The phones as the browsing model reaches them, each named by its serial. Every operation is synchronous
// and answers failure as an absent listing or false; none throws. Called from background work.
class DeviceFiles {
public:
    virtual ~DeviceFiles() = default;

    virtual std::optional<std::vector<DeviceFile>> list(const std::string& serial,
                                                        const std::string& path) = 0;
    // Copies the phone file into the local folder `to`.
    virtual bool download(const std::string& serial, const std::string& path,
                          const std::filesystem::path& to) = 0;
    // Copies the local file into the phone folder `to`.
    virtual bool upload(const std::string& serial, const std::filesystem::path& file,
                        const std::string& to) = 0;
    virtual bool makeFolder(const std::string& serial, const std::string& path) = 0;
    virtual bool move(const std::string& serial, const std::string& from, const std::string& to) = 0;
    // Named with a trailing underscore because `delete` is a keyword.
    virtual bool delete_(const std::string& serial, const std::string& path) = 0;
};

} // namespace tovi::files
