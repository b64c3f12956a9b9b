/*
 * Produces seeded pseudo-random byte strings for test file contents, and reads a whole file, in
 * binary, into a string.
 */
#include "Bytes.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace tovi::testing {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Each byte keeps the low eight bits of one generator draw.
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace tovi::testing
