#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::reporter {

// Writes `bytes` to a fresh file beside `path` and renames it over `path`, so that a reader sees the old
// file or the whole new one, never part of it. Answers false when that failed; then `path` is as it was and
// nothing is left behind. Unless `durable`, the file is not forced onto the disk first: a power cut may then
// lose it (but still never leaves part of it).
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, bool durable = true);

// The whole file, or nothing when it cannot be read or holds more than `limit` bytes.
std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

// `bytes` random bytes from the kernel, in lower-case hex.
std::string randomHex(std::size_t bytes);

} // namespace tovi::reporter
