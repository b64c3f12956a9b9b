#include "ToviNearby/Peripheral.hpp"

#include "Platform/Process/Utf8Text.hpp"
#include "ToviNearby/Service.hpp"

#include <strings.h>

namespace tovi::nearby {

namespace {
bool sameUuid(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

Peripheral::Peripheral(Factory factory, Output output)
    : factory_(std::move(factory)), output_(std::move(output)) {}

void Peripheral::start() {
    if (manager_) {
        return;
    }
    manager_ = factory_({
        .stateChanged = [this] { stateChanged(); },
        .serviceAdded = [this](std::optional<std::string> error) { serviceAdded(error); },
        .advertisingStarted = [this](std::optional<std::string> error) { advertisingStarted(error); },
        .read = [this](const std::string& characteristic,
                       std::size_t offset) { return read(characteristic, offset); },
        .write = [this](const std::vector<bluetooth::WriteRequest>& requests) { return write(requests); },
    });
}

void Peripheral::advertise(std::string_view argument) {
    if (argument == "off") {
        token_.reset();
        if (manager_) {
            manager_->stopAdvertising();
        }
        return;
    }
    auto bytes = fromHex(argument);
    if (!bytes) {
        output_.say("advertising no");
        return;
    }
    token_ = std::move(*bytes);
    start();
    publish();
}

void Peripheral::publish() {
    if (!manager_ || manager_->state() != bluetooth::AdapterState::on || !token_) {
        return;
    }
    switch (service_) {
    case Service::none:
        manager_->add({serviceId, {{tokenId, {"read"}}, {inboxId, {"write"}}}});
        service_ = Service::adding;
        return; // advertising starts once the service is there
    case Service::adding:
        return;
    case Service::added:
        manager_->stopAdvertising();
        manager_->startAdvertising({serviceId});
        return;
    }
}

void Peripheral::stateChanged() {
    if (manager_->state() == bluetooth::AdapterState::on) {
        publish();
    } else {
        service_ = Service::none;
    }
}

void Peripheral::serviceAdded(const std::optional<std::string>& error) {
    if (service_ != Service::adding) {
        return;
    }
    if (error) {
        service_ = Service::none;
        if (token_) { // after "off" nobody waits for a word
            refused(*error);
        }
        return;
    }
    service_ = Service::added;
    publish();
}

void Peripheral::advertisingStarted(const std::optional<std::string>& error) {
    if (error) {
        refused(*error);
    } else {
        output_.say("advertising yes");
    }
}

void Peripheral::refused(const std::string& reason) {
    output_.note("Advertising: " + process::readable(reason, noteQuoteLimit));
    output_.say("advertising no");
}

bluetooth::ReadReply Peripheral::read(const std::string& characteristic, std::size_t offset) const {
    if (!sameUuid(characteristic, tokenId) || !token_) {
        return {bluetooth::AttResult::attributeNotFound, {}};
    }
    if (offset > token_->size()) {
        return {bluetooth::AttResult::invalidOffset, {}};
    }
    return {bluetooth::AttResult::success,
            Bytes(token_->begin() + static_cast<std::ptrdiff_t>(offset), token_->end())};
}

bluetooth::AttResult Peripheral::write(const std::vector<bluetooth::WriteRequest>& requests) {
    if (requests.empty()) {
        return bluetooth::AttResult::success;
    }
    if (output_.waiting() >= inboxBacklog) {
        return bluetooth::AttResult::busy;
    }
    bool allInbox = true;
    for (const auto& request : requests) {
        if (sameUuid(request.characteristic, inboxId)) {
            output_.say("received " + request.central + " " + base64(request.value));
        } else {
            allInbox = false;
        }
    }
    return allInbox ? bluetooth::AttResult::success : bluetooth::AttResult::attributeNotFound;
}

} // namespace tovi::nearby
