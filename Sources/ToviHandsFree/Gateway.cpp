#include "ToviHandsFree/Gateway.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"

namespace tovi::handsfree {

namespace {

constexpr std::string_view rightSingleQuotationMark = "\u2019";
constexpr std::uint32_t majorClassPhone = 2;

bool isPhone(const BluetoothDevice& device) {
    return device.deviceClass && ((*device.deviceClass >> 8) & 0x1f) == majorClassPhone;
}

} // namespace

std::string comparableName(std::string_view name) {
    std::string text;
    for (std::size_t at = 0; at < name.size();) {
        if (name.substr(at, rightSingleQuotationMark.size()) == rightSingleQuotationMark) {
            text.push_back('\'');
            at += rightSingleQuotationMark.size();
        } else {
            text.push_back(name[at++]);
        }
    }
    return std::string(files::text::trimmingHorizontalSpace(text));
}

std::optional<BluetoothDevice> gateway(const PairedList& paired, std::string_view name) {
    if (paired.status == PairedList::Status::notAllowed) {
        return std::nullopt;
    }
    const std::string wanted = comparableName(name);
    for (const auto& device : paired.devices) {
        if ((device.audioGateway || isPhone(device)) &&
            files::text::equivalentIgnoringCase(comparableName(device.name.value_or("")), wanted)) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace tovi::handsfree
