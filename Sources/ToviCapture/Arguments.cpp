/*
 * Turns the capture program's command-line words into an Arguments value, throwing an
 * ArgumentError that names the option at the first bad or missing one. OptionWords hands out the
 * options one at a time and supplies their values and bounded numbers. Once every word is read,
 * the self test fills in its defaults. After that, display, width, height, fps and bitrate must
 * each have been given.
 */
#include "ToviCapture/Arguments.hpp"

#include "Platform/Process/Decimal.hpp"
#include "Platform/Process/OptionWords.hpp"

#include <charconv>
#include <cmath>

namespace tovi::capture {

namespace {

constexpr std::string_view tcpPrefix = "tcp://127.0.0.1:";

Destination destination(const std::string& value) {
    if (value == "stdout") {
        return Destination::standardOutput();
    }
    if (std::string_view(value).starts_with(tcpPrefix)) {
        const auto port =
            process::parseDecimal<std::uint16_t>(std::string_view(value).substr(tcpPrefix.size()));
        if (port && *port != 0) {
            return Destination::tcp(*port);
        }
    }
    throw ArgumentError("--out " + value + " is not stdout or tcp://127.0.0.1:<port>");
}

// Decimal or exponent notation, with an optional sign; "inf" and "nan" read as numbers too and are refused
// later as not finite.
std::optional<double> parseSeconds(std::string_view text) {
    // std::from_chars takes no leading plus, so one '+' is stripped here. A second sign after it,
    // as in "+-3", is refused rather than read as negative.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    double value = 0;
    // The whole text must be consumed, so "2s" stops at 's' and is refused. An empty text,
    // including what is left after a lone "+", gives nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string_view text(Codec codec) {
    // Any codec other than h264 reads as "hevc".
    return codec == Codec::h264 ? "h264" : "hevc";
}

Arguments Arguments::parse(const std::vector<std::string>& arguments) {
    Arguments result;
    process::OptionWords<ArgumentError> words(arguments);
    // These flags record which required options appeared, since a zero field cannot tell a missing
    // option from a default.
    bool hasDisplay = false, hasWidth = false, hasHeight = false, hasFps = false, hasBitrate = false;
    while (const std::string* option = words.next()) {
        const std::string& word = *option;
        if (word == "--display") {
            const std::string& text = words.value();
            // Display 0 is refused here, so a display given on the command line is always nonzero;
            // 0 reaches the result only through the self test below.
            const auto id = process::parseDecimal<std::uint32_t>(text);
            if (!id || *id == 0) {
                throw ArgumentError("--display " + text + " is not a display id");
            }
            result.display = *id;
            hasDisplay = true;
        } else if (word == "--width") {
            // The bounds passed here match the run-time commands: width and height 2 to 16384, fps
            // 1 to 240, bitrate 1 to one billion.
            result.width = static_cast<int>(words.number(2, 16384));
            hasWidth = true;
        } else if (word == "--height") {
            result.height = static_cast<int>(words.number(2, 16384));
            hasHeight = true;
        } else if (word == "--fit") {
            // --fit and --selftest take no value; they only set a flag.
            result.fit = true;
        } else if (word == "--fps") {
            result.fps = static_cast<int>(words.number(1, 240));
            hasFps = true;
        } else if (word == "--bitrate") {
            result.bitrate = words.number(1, 1'000'000'000);
            hasBitrate = true;
        } else if (word == "--codec") {
            const std::string& text = words.value();
            if (text == "h264") {
                result.codec = Codec::h264;
            } else if (text == "hevc") {
                result.codec = Codec::hevc;
            } else {
                throw ArgumentError("--codec " + text + " is not h264 or hevc");
            }
        } else if (word == "--cursor") {
            const std::string& text = words.value();
            // Only the exact words "0" and "1" are accepted, so "true" or "01" throw.
            if (text != "0" && text != "1") {
                throw ArgumentError("--cursor " + text + " is not 0 or 1");
            }
            result.cursor = text == "1";
        } else if (word == "--keyframe-interval") {
            const std::string& text = words.value();
            const auto seconds = parseSeconds(text);
            // An interval must be above 0 and at most 3600 seconds; "inf", "nan", "0" and "-1" all
            // parse but fail these checks.
            if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > 3600) {
                throw ArgumentError("--keyframe-interval " + text + " is not a number of seconds");
            }
            result.keyframeInterval = *seconds;
        } else if (word == "--out") {
            result.out = destination(words.value());
        } else if (word == "--selftest") {
            result.selfTest = true;
        } else {
            // Any other word goes to OptionWords to be refused.
            words.unknown();
        }
    }

    // In the self test, for example, "--selftest" alone yields display 0, 30 fps, 4,000,000 bit/s
    // and 1280x720 with fit.
    if (result.selfTest) {
        if (!hasFps) {
            result.fps = 30;
            hasFps = true;
        }
        if (!hasBitrate) {
            result.bitrate = 4'000'000;
            hasBitrate = true;
        }
        // The size default applies only when neither dimension was given, so "--selftest --width
        // 640" still fails with "--height is missing".
        if (!hasWidth && !hasHeight) {
            result.width = 1280;
            result.height = 720;
            result.fit = true;
            hasWidth = hasHeight = true;
        }
        hasDisplay = true; // 0 is the main display
    }
    // The options are checked in this order, so when several are missing the message names the
    // first of them, e.g. "--display is missing".
    const std::pair<bool, const char*> required[] = {{hasDisplay, "--display"},
                                                     {hasWidth, "--width"},
                                                     {hasHeight, "--height"},
                                                     {hasFps, "--fps"},
                                                     {hasBitrate, "--bitrate"}};
    for (const auto& [present, option] : required) {
        if (!present) {
            throw ArgumentError(std::string(option) + " is missing");
        }
    }
    return result;
}

} // namespace tovi::capture
