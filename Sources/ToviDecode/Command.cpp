/*
 * Parses the decoder's command line. The first word picks mirror, selftest or --version, and
 * anything else throws the usage text. Mirror options are read through OptionWords; each size must
 * lie between 1 and 16384, and all five options are required. The output size is then checked
 * against the slot size that DecodeSize derives from the screen size.
 */
#include "ToviDecode/Command.hpp"

#include "Platform/Process/OptionWords.hpp"
#include "ToviVideo/DecodeSize.hpp"

#include <string_view>

namespace tovi::decode {

namespace {

// A multiplication sign between spaces, for sizes in messages such as "1080 × 2400".
const std::string times = " \u00D7 ";
constexpr int maxSide = 16'384;

MirrorArguments parseMirror(std::span<const std::string> arguments) {
    MirrorArguments parsed;
    process::OptionWords<ArgumentError> words(arguments);
    while (const std::string* option = words.next()) {
        if (*option == "--frames") {
            parsed.frames = words.value();
            if (parsed.frames.empty()) {
                throw ArgumentError("--frames needs a file");
            }
        } else if (*option == "--width") {
            // The range limits the value to 16384, so the cast to int cannot overflow.
            parsed.width = static_cast<int>(words.number(1, maxSide));
        } else if (*option == "--height") {
            parsed.height = static_cast<int>(words.number(1, maxSide));
        } else if (*option == "--out-width") {
            parsed.outWidth = static_cast<int>(words.number(1, maxSide));
        } else if (*option == "--out-height") {
            parsed.outHeight = static_cast<int>(words.number(1, maxSide));
        } else {
            words.unknown();
        }
    }
    words.require({"--frames", "--width", "--height", "--out-width", "--out-height"});
    // The slot is the screen size as DecodeSize bounds it in both directions; Program maps the
    // picture file with this same size, so an output size larger than the slot could not be
    // written.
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
    // With no words there is nothing to choose from, so only the usage is shown.
    if (arguments.empty()) {
        throw ArgumentError(std::string(usage));
    }
    const std::string& first = arguments.front();
    if (first == "mirror") {
        return {Kind::mirror, parseMirror(arguments.subspan(1))};
    }
    if (first == "selftest") {
        // selftest and --version must stand alone; any word after them is an error rather than
        // being ignored.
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
