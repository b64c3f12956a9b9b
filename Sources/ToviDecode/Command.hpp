#pragma once

#include <span>
#include <stdexcept>
#include <string>

namespace tovi::decode {

// A command-line mistake, as a finished sentence.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct MirrorArguments {
    std::string frames; // the picture file
    int width = 0;      // the phone's screen
    int height = 0;
    int outWidth = 0; // the first output size, within the slots
    int outHeight = 0;

    bool operator==(const MirrorArguments&) const = default;
};

struct Command {
    enum class Kind { mirror, selfTest, version };

    Kind kind = Kind::version;
    MirrorArguments mirror; // for Kind::mirror

    static constexpr std::string_view usage =
        "usage: ToviDecode mirror --frames <file> --width <W> --height <H> "
        "--out-width <w> --out-height <h> | selftest | --version";

    // The command in the arguments after the program path. Throws ArgumentError.
    static Command parse(std::span<const std::string> arguments);
};

} // namespace tovi::decode
