#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::capture {

enum class Codec { h264, hevc };

// "h264" or "hevc".
std::string_view text(Codec codec);

// Where the FLV bytes go.
struct Destination {
    enum class Kind { tcp, standardOutput };
    Kind kind = Kind::standardOutput;
    std::uint16_t port = 0; // for tcp: 127.0.0.1 at this port

    static Destination tcp(std::uint16_t port) { return {Kind::tcp, port}; }
    static Destination standardOutput() { return {}; }
    bool operator==(const Destination&) const = default;
};

// A refused command line; the message is finished, without the leading status word.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
};

struct Arguments {
    std::uint32_t display = 0; // 0 only in the self test, for the main display
    int width = 0;
    int height = 0;
    bool fit = false;
    int fps = 0;
    std::int64_t bitrate = 0;
    Codec codec = Codec::h264;
    bool cursor = false;
    double keyframeInterval = 10; // seconds
    Destination out;
    bool selfTest = false;

    bool operator==(const Arguments&) const = default;

    // The words after the program path. Throws ArgumentError with the first problem found.
    static Arguments parse(const std::vector<std::string>& arguments);
};

} // namespace tovi::capture
