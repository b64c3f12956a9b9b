#pragma once

#include "ToviCore/Files/Domain/Date.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovi::files {

// One file, folder or link on the phone. Names and paths compare as Unicode text (canonical equivalence).
struct DeviceFile {
    enum class Kind { file, folder, link };

    std::string name; // the last component of the path, as the phone reports it
    std::string path; // the full phone path
    Kind kind = Kind::file;
    std::int64_t size = 0;
    std::optional<Date> modified; // absent when the phone gives none

    bool isHidden() const { return name.starts_with('.'); }
    // A link counts as a folder here: it can be entered.
    bool isFolder() const { return kind != Kind::file; }

    friend bool operator==(const DeviceFile& a, const DeviceFile& b);
};

} // namespace tovi::files

template <>
struct std::hash<tovi::files::DeviceFile> {
    std::size_t operator()(const tovi::files::DeviceFile& file) const;
};
