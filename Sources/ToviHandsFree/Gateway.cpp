/*
 * Finds the paired phone a user names, matching names loosely. comparableName turns U+2019 into a
 * plain apostrophe and trims, then sameIgnoringCase compares the results with Unicode case
 * folding, and gateway returns the first phone-like device that matches.
 */
#include "ToviHandsFree/Gateway.hpp"

#include "Platform/Process/Utf8Text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tovi::handsfree {

namespace {

constexpr std::string_view rightSingleQuotationMark = "\u2019";
constexpr std::uint32_t majorClassPhone = 2;

bool isPhone(const BluetoothDevice& device) {
    // Reads the major class from bits 8 to 12 of the device class: 0x5a020c shifted right by 8 is
    // 0x5a02, masked with 0x1f gives 2, a phone. A device without a class is no phone.
    return device.deviceClass && ((*device.deviceClass >> 8) & 0x1f) == majorClassPhone;
}

// Full Unicode case folding between composed forms, so that "É" and "é" are one letter whether or not an
// accent is written apart; names that are not UTF-8 compare by their bytes.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (!process::isUtf8(a) || !process::isUtf8(b)) {
        return a == b;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* composed = icu::Normalizer2::getNFCInstance(status);
    const auto folded = [&](std::string_view text) {
        icu::UnicodeString unicode =
            composed->normalize(icu::UnicodeString::fromUTF8(
                                    icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))),
                                status);
        unicode.foldCase(U_FOLD_CASE_DEFAULT);
        return composed->normalize(unicode, status);
    };
    // If ICU's normalizer couldn't be had, the names compare by their bytes.
    return U_SUCCESS(status) ? folded(a) == folded(b) : a == b;
}

} // namespace

std::string comparableName(std::string_view name) {
    std::string text;
    for (std::size_t at = 0; at < name.size();) {
        // The mark is three bytes in UTF-8 and is replaced whole: "It’s mine " becomes "It's mine"
        // after the trim.
        if (name.substr(at, rightSingleQuotationMark.size()) == rightSingleQuotationMark) {
            text.push_back('\'');
            at += rightSingleQuotationMark.size();
        } else {
            text.push_back(name[at++]);
        }
    }
    return std::string(process::trimmed(text));
}

std::optional<BluetoothDevice> gateway(const PairedList& paired, std::string_view name) {
    if (paired.status == PairedList::Status::notAllowed) {
        return std::nullopt;
    }
    const std::string wanted = comparableName(name);
    for (const auto& device : paired.devices) {
        // Devices are tried in list order and the first match wins, so of two devices with one
        // name the earlier is returned.
        if ((device.audioGateway || isPhone(device)) &&
            sameIgnoringCase(comparableName(device.name.value_or("")), wanted)) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace tovi::handsfree
