#pragma once

#include <filesystem>
#include <string>

namespace tovi::testing {

// The same bytes for the same seed: file contents that no two tests mix up.
std::string randomBytes(std::size_t size, unsigned seed);

// Everything in a file; empty when it cannot be read.
std::string readAll(const std::filesystem::path& file);

} // namespace tovi::testing
