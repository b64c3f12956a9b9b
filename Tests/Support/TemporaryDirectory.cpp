/*
 * Makes a unique directory with mkdtemp, which replaces the six X's of the pattern in place, and
 * removes the whole tree on destruction, ignoring any error.
 */
#include "TemporaryDirectory.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tovi::testing {

TemporaryDirectory::TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovi-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace tovi::testing
