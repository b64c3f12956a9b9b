#include "ToviDecode/Command.hpp"

#include "ToviVideo/DecodeSize.hpp"

#include <charconv>
#include <set>
#include <string_view>

namespace tovi::decode {

namespace {

const std::string times = " \u00D7 ";
constexpr int maxSide = 16'384;

// What the standard decimal conversion accepts: an optional sign, then digits only, within 64 bits.
bool wholeNumber(const std::string& text, std::int64_t& value) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return false;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) {
        return false;
    }
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

MirrorArguments parseMirror(std::span<const std::string> arguments) {
    MirrorArguments parsed;
    std::set<std::string> seen;
    std::size_t index = 0;
    const auto value = [&](const std::string& option) -> const std::string& {
        if (index + 1 >= arguments.size()) {
            throw ArgumentError(option + " needs a value");
        }
        return arguments[++index];
    };
    const auto number = [&](const std::string& option) {
        const std::string& text = value(option);
        std::int64_t converted = 0;
        if (!wholeNumber(text, converted) || converted < 1 || converted > maxSide) {
            throw ArgumentError(option + " " + text + " is not a number from 1 to 16384");
        }
        return static_cast<int>(converted);
    };
    for (; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (!seen.insert(word).second) {
            throw ArgumentError(word + " is given twice");
        }
        if (word == "--frames") {
            parsed.frames = value(word);
            if (parsed.frames.empty()) {
                throw ArgumentError("--frames needs a file");
            }
        } else if (word == "--width") {
            parsed.width = number(word);
        } else if (word == "--height") {
            parsed.height = number(word);
        } else if (word == "--out-width") {
            parsed.outWidth = number(word);
        } else if (word == "--out-height") {
            parsed.outHeight = number(word);
        } else {
            throw ArgumentError("unknown argument " + word);
        }
    }
    for (const char* option : {"--frames", "--width", "--height", "--out-width", "--out-height"}) {
        if (!seen.contains(option)) {
            throw ArgumentError(std::string(option) + " is missing");
        }
    }
    const auto slot = video::DecodeSize::output(parsed.width, parsed.height, video::DecodeSize::maxSide,
                                                video::DecodeSize::maxSide);
    if (slot.width < parsed.outWidth || slot.height < parsed.outHeight) {
        throw ArgumentError("pictures of " + std::to_string(parsed.outWidth) + times +
                            std::to_string(parsed.outHeight) + " don't fit the file's slots of " +
                            std::to_string(slot.width) + times + std::to_string(slot.height));
    }
    return parsed;
}

} // namespace

Command Command::parse(std::span<const std::string> arguments) {
    if (arguments.empty()) {
        throw ArgumentError(std::string(usage));
    }
    const std::string& first = arguments.front();
    if (first == "mirror") {
        return {Kind::mirror, parseMirror(arguments.subspan(1))};
    }
    if (first == "selftest") {
        if (arguments.size() != 1) {
            throw ArgumentError("selftest takes no arguments");
        }
        return {Kind::selfTest, {}};
    }
    if (first == "--version") {
        if (arguments.size() != 1) {
            throw ArgumentError("--version takes no arguments");
        }
        return {Kind::version, {}};
    }
    throw ArgumentError(std::string(usage));
}

} // namespace tovi::decode
