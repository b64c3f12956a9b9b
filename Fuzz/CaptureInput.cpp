// ToviCapture's outside input: its arguments (the first byte even: the rest, cut at zero bytes) and the
// commands on its standard input (odd: the rest, read in pieces of the size the first byte gives).

#include "ToviCapture/Arguments.hpp"
#include "ToviCapture/Command.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::vector<std::string> words(1);
        for (const std::uint8_t byte : rest) {
            if (byte == 0) {
                words.emplace_back();
            } else {
                words.back().push_back(static_cast<char>(byte));
            }
        }
        try {
            tovi::capture::Arguments::parse(words);
        } catch (const tovi::capture::ArgumentError&) {
        }
        return 0;
    }
    const std::size_t read = 1 + data[0] / 2;
    tovi::capture::CommandLines lines;
    for (std::size_t at = 0; at < rest.size(); at += read) {
        lines.feed(rest.subspan(at, std::min(read, rest.size() - at)));
    }
    return 0;
}
