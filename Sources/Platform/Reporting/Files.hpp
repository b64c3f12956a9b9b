#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::reporting {

// Writes `bytes` to a fresh file beside `path` and renames it over `path`, so that a reader sees the old
// file or the whole new one, never part of it. Answers false when that failed; then `path` is as it was and
// nothing is left behind.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// `bytes` random bytes from the kernel, in lower-case hex.
std::string randomHex(std::size_t bytes);

} // namespace tovi::reporting
