#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovi::capture {

// A command read from standard input.
struct Command {
    enum class Kind { bitrate, fps, keyframe, clock };
    Kind kind = Kind::keyframe;
    std::int64_t value = 0; // for bitrate and fps

    static Command bitrate(std::int64_t bitsPerSecond) { return {Kind::bitrate, bitsPerSecond}; }
    static Command fps(std::int64_t framesPerSecond) { return {Kind::fps, framesPerSecond}; }
    static Command keyframe() { return {Kind::keyframe, 0}; }
    static Command clock() { return {Kind::clock, 0}; }
    bool operator==(const Command&) const = default;

    // One trimmed line; nothing when it is no command.
    static std::optional<Command> parse(std::string_view line);
};

// Cuts standard input into lines and lines into commands.
class CommandLines {
public:
    // Bytes beyond this without a line feed are dropped: the start of an over-long line.
    static constexpr std::size_t pendingLimit = 4096;

    // The bytes of one read; answers the commands of the lines they complete, in order.
    std::vector<Command> feed(std::span<const std::uint8_t> bytes);

private:
    std::vector<std::uint8_t> pending_;
};

} // namespace tovi::capture
