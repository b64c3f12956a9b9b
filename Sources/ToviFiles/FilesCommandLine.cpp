/*
 * Turns the extension's argument list into a FilesCommandLine and finds the host cache folder.
 * parse reads the arguments as strict option and value pairs into a map, rejecting unknown
 * options, missing or empty values and repeats, then checks the three required options. It copies
 * the text options as given and reads the two numeric ones with std::from_chars, which must
 * consume the whole text.
 */
#include "ToviFiles/FilesCommandLine.hpp"

#include "Platform/Process/BaseDirectories.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace tovi::files {

FilesCommandLine FilesCommandLine::parse(std::span<const std::string> arguments) {
    FilesCommandLine line;
    std::map<std::string, std::string> given;
    static const std::vector<std::string> known = {"--domain",          "--display-name", "--mountpoint",
                                                   "--group-container", "--state-dir",    "--cache-dir",
                                                   "--cache-limit",     "--poll-seconds"};
    // Each pass consumes an option and, through the ++index below, its value. So "--domain
    // --mountpoint" gives --domain the value "--mountpoint".
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& option = arguments[index];
        if (std::ranges::find(known, option) == known.end()) {
            throw UsageError("Unknown option " + option +
                             "; the options are --domain, --display-name, "
                             "--mountpoint, --group-container, --state-dir, --cache-dir, "
                             "--cache-limit and --poll-seconds.");
        }
        // An empty value is refused here, so no field is ever set from an empty string.
        if (index + 1 == arguments.size() || arguments[index + 1].empty()) {
            throw UsageError(option + " needs a value.");
        }
        // emplace leaves an existing key alone and reports false, which is how a repeated option
        // is caught.
        if (!given.emplace(option, arguments[++index]).second) {
            throw UsageError(option + " is given twice.");
        }
    }
    for (const char* required : {"--domain", "--display-name", "--mountpoint"}) {
        if (!given.contains(required)) {
            throw UsageError(std::string(required) + " is required.");
        }
    }
    // operator[] cannot add an empty entry here, since the loop above has proved all three keys
    // present.
    line.domain = given["--domain"];
    line.displayName = given["--display-name"];
    line.mountpoint = given["--mountpoint"];
    if (given.contains("--group-container")) {
        line.groupContainer = given["--group-container"];
    }
    if (given.contains("--state-dir")) {
        line.stateDirectory = given["--state-dir"];
    }
    if (given.contains("--cache-dir")) {
        line.cacheDirectory = given["--cache-dir"];
    }
    if (given.contains("--cache-limit")) {
        const std::string& text = given["--cache-limit"];
        std::uintmax_t bytes = 0;
        // For an unsigned type from_chars refuses a leading sign or space, and reports a value
        // past the type's range as an error. The end check refuses trailing text such as "10k".
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        if (error != std::errc() || end != text.data() + text.size()) {
            throw UsageError("--cache-limit takes a whole number of bytes.");
        }
        line.cacheLimit = bytes;
    }
    if (given.contains("--poll-seconds")) {
        const std::string& text = given["--poll-seconds"];
        std::int64_t seconds = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // A day is more than any use of it; the bound keeps the interval's nanoseconds in range.
        if (error != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86'400) {
            throw UsageError("--poll-seconds takes a whole number of seconds from 0 to 86400.");
        }
        line.pollInterval = std::chrono::seconds(seconds);
    }
    return line;
}

std::filesystem::path FilesCommandLine::cacheFolder() const {
    if (cacheDirectory) {
        return *cacheDirectory;
    }
    std::string name = domain;
    // A domain "a/b" becomes the single folder name "a_b".
    std::ranges::replace(name, '/', '_');
    if (auto cache = process::BaseDirectories::cacheHome()) {
        return *cache / "Tovi Files" / name;
    }
    // Reached only when neither --cache-dir nor cacheHome() gives a folder.
    throw UsageError("No cache folder is known; give one with --cache-dir.");
}

} // namespace tovi::files
