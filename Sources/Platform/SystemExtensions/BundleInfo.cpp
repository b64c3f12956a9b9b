/*
 * Loads an extension bundle's Info.json into BundleInfo, reading at most maxBytes from a regular
 * file and keeping only string fields.
 */
#include "Platform/SystemExtensions/BundleInfo.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::systemextensions {

namespace {

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace

std::optional<BundleInfo> BundleInfo::read(const std::filesystem::path& folder) {
    // O_NOFOLLOW refuses a symbolic link as the file itself, and O_NONBLOCK keeps open from
    // blocking on a FIFO, which the S_ISREG check then rejects.
    const int file = ::open((folder / fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) {
        return std::nullopt;
    }
    std::string bytes;
    struct stat status {};
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uintmax_t>(status.st_size) <= maxBytes) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        const ssize_t got = ::read(file, bytes.data(), bytes.size());
        // A failed read, or a file that isn't regular or is too large, leaves bytes empty; that
        // parses to no object and the result is absent.
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    ::close(file);
    // The size is bounded above, and the parser keeps its nesting on the heap, not the stack.
    const auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    auto identifier = text(parsed, "CFBundleIdentifier");
    // An empty identifier counts as none.
    if (!identifier || identifier->empty()) {
        return std::nullopt;
    }
    return BundleInfo{std::move(*identifier), text(parsed, "CFBundleVersion"),
                      text(parsed, "CFBundleShortVersionString")};
}

} // namespace tovi::systemextensions
