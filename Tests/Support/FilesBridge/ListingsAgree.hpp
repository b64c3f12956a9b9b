#pragma once

#include "ToviAdapters/Files/BridgeReply.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace tovi::testing {

// Whether a "list" reply line read as it is parsed gives what reading its whole document gives: the same
// files and the same count of entries, or the same failure.
inline bool listingsAgree(std::string_view line, std::string_view folder = "/sdcard/Download") {
    using files::FinderDeviceError;
    using files::bridge::Listing;
    const auto outcome =
        [&](auto read) -> std::pair<std::optional<Listing>, std::optional<FinderDeviceError>> {
        try {
            return {read(line, folder), std::nullopt};
        } catch (const FinderDeviceError& error) {
            return {std::nullopt, error};
        }
    };
    const auto parsed = outcome(files::bridge::listing);
    const auto document = outcome(files::bridge::listingOfDocument);
    return parsed.second == document.second && parsed.first.has_value() == document.first.has_value() &&
           (!parsed.first || (parsed.first->files == document.first->files &&
                              parsed.first->entries == document.first->entries));
}

} // namespace tovi::testing
