/*
 * Turns the arguments after the program path into one CameraCommand, or throws UsageError carrying
 * the usage line to print. parse picks the command by its exact first word and hands the remaining
 * words to feed or feedH264. Those read the numbers and pass the size through checkSize, and an
 * oversized size gets sizeLimit's text after its usage line.
 */
#include "ToviCameraHelper/CameraCommand.hpp"

#include "Platform/Process/Decimal.hpp"
#include "ToviVideo/PictureFitter.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovi::camera {

namespace {

bool isSide(std::int64_t side) {
    return side >= 1 && side <= CameraCommand::maxSide;
}

// A size whose sides are positive, and an oversized one's usage line says the limits.
void checkSize(std::int64_t width, std::int64_t height, std::string_view usage) {
    // A zero or negative side is a plain usage mistake, so only the usage line is given, without
    // the limits.
    if (width < 1 || height < 1) {
        throw UsageError(std::string(usage));
    }
    // isSide is tested first, so the product is only formed when both sides are at most 16,384; it
    // then stays within 2^28, far inside int64.
    if (!isSide(width) || !isSide(height) || width * height > CameraCommand::maxPixels) {
        throw UsageError(std::string(usage) + CameraCommand::sizeLimit());
    }
}

CameraCommand feed(std::span<const std::string> words) {
    std::vector<std::int64_t> numbers;
    for (const std::string& word : words) {
        // Words that are not integers are skipped, so "feed 1280 x 720" gives {1280, 720}, while
        // "feed 1 2 3" gives three numbers and is refused.
        if (const auto number = process::parseDecimal<std::int64_t>(word)) {
            numbers.push_back(*number);
        }
    }
    if (numbers.size() != 2) {
        throw UsageError(std::string(CameraCommand::feedUsage));
    }
    checkSize(numbers[0], numbers[1], CameraCommand::feedUsage);
    // The casts to int keep the values, as checkSize has bounded both to maxSide.
    return {CameraCommand::Kind::feed, static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), 0};
}

CameraCommand feedH264(std::span<const std::string> words) {
    const auto refuse = [] { return UsageError(std::string(CameraCommand::feedH264Usage)); };
    if (words.size() != 3) {
        throw refuse();
    }
    const auto width = process::parseDecimal<std::int64_t>(words[0]);
    const auto height = process::parseDecimal<std::int64_t>(words[1]);
    const auto rotation = process::parseDecimal<std::int64_t>(words[2]);
    if (!width || !height || !rotation) {
        throw refuse();
    }
    // The rotation is checked before the size, so a bad rotation gets the plain usage line even
    // when the size is also too large.
    const std::optional<int> turns = video::PictureFitter::quarterTurns(*rotation);
    if (!turns) {
        throw refuse();
    }
    checkSize(*width, *height, CameraCommand::feedH264Usage);
    return {CameraCommand::Kind::feedH264, static_cast<int>(*width), static_cast<int>(*height), *turns};
}

} // namespace

const std::string& CameraCommand::sizeLimit() {
    static const std::string text = " (at most " + std::to_string(maxSide) + " on a side and " +
                                    std::to_string(maxPixels) + " pixels in all)";
    return text;
}

CameraCommand CameraCommand::parse(std::span<const std::string> arguments) {
    if (arguments.empty()) {
        throw UsageError(std::string(usage));
    }
    const std::string& word = arguments.front();
    const auto rest = arguments.subspan(1);
    if (word == "status") {
        return {Kind::status};
    }
    if (word == "install") {
        return {Kind::install};
    }
    if (word == "watch") {
        return {Kind::watch};
    }
    if (word == "probe") {
        return {Kind::probe};
    }
    if (word == "feed") {
        return feed(rest);
    }
    if (word == "feed-h264") {
        return feedH264(rest);
    }
    throw UsageError(std::string(usage));
}

} // namespace tovi::camera
