#include "ToviDecode/Command.hpp"

#include "Platform/Process/Decimal.hpp"
#include "ToviVideo/DecodeSize.hpp"

#include <set>
#include <string_view>

namespace tovi::decode {

namespace {

const std::string times = " \u00D7 ";
constexpr int maxSide = 16'384;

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
        const auto converted = process::parseDecimal<std::int64_t>(text);
        if (!converted || *converted < 1 || *converted > maxSide) {
            throw ArgumentError(option + " " + text + " is not a number from 1 to 16384");
        }
        return static_cast<int>(*converted);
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
