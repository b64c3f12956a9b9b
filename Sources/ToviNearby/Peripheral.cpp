/*
 * Runs the GATT server side. advertise() checks the token, makes the manager on first use and
 * settles the command's own reply: it answers at once, keeps the answer until the adapter's state
 * is known, or leaves the reply to the advertisement's start. publish() adds the service once per
 * power-on and counts each start wanted while the add is under way; serviceAdded and stateChanged
 * then make those starts or drop them. read serves the token from an offset, and write turns inbox
 * writes into "received" lines, refusing them as busy while replies pile up.
 */
#include "ToviNearby/Peripheral.hpp"

#include "Platform/Process/Utf8Text.hpp"
#include "ToviNearby/Service.hpp"

#include <strings.h>
#include <utility>

namespace tovi::nearby {

namespace {
// Letter case is ignored, so a lower-case spelling of a UUID matches the upper-case constants; the
// size check comes first so that strncasecmp stays within both strings.
bool sameUuid(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

Peripheral::Peripheral(Factory factory, Output output)
    : factory_(std::move(factory)), output_(std::move(output)) {}

void Peripheral::start() {
    // The manager and its handlers are made once and kept; later calls change nothing.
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

void Peripheral::advertise(std::string_view argument, Answer answer) {
    const bool off = argument == "off";
    // An empty argument decodes to an empty token, which is advertised like any other.
    auto bytes = off ? std::nullopt : fromHex(argument);
    if (!off && !bytes) {
        answer("advertising no");
        return;
    }
    start();
    // The state decides only the command's own reply: an unknown state keeps the answer for
    // stateChanged, and any other allowed state gives none here because advertisingStarted
    // answers.
    switch (manager_->state()) {
    case bluetooth::AdapterState::notAllowed:
        answer("advertising no");
        // This returns before the token is touched, so while use is refused even "off" leaves
        // everything as it was.
        return;
    case bluetooth::AdapterState::unknown:
        undecided_.push_back(std::move(answer));
        break;
    default:
        answer(std::nullopt);
        break;
    }
    // This is also reached while the state is unknown: the token is set or cleared now, and
    // stateChanged clears it if use turns out to be refused.
    if (off) {
        token_.reset();
        manager_->stopAdvertising();
        return;
    }
    token_ = std::move(*bytes);
    publish();
}

void Peripheral::publish() {
    if (!manager_ || manager_->state() != bluetooth::AdapterState::on || !token_) {
        return;
    }
    // Each call wants one start. For example, two advertise commands made while the service is
    // still being added leave startsWanted_ at 2, and the service's arrival then makes two starts.
    ++startsWanted_;
    switch (service_) {
    case Service::none:
        manager_->add({serviceId, {{tokenId, {"read"}}, {inboxId, {"write"}}}});
        service_ = Service::adding;
        return; // advertising starts once the service is there
    case Service::adding:
        return;
    case Service::added:
        startAdvertising();
        return;
    }
}

void Peripheral::startAdvertising() {
    // Each wanted start stops the advertisement and starts it again, so N wanted starts make N
    // requests, and the counter ends at zero.
    for (; startsWanted_ > 0; --startsWanted_) {
        manager_->stopAdvertising();
        manager_->startAdvertising({serviceId});
    }
}

void Peripheral::stateChanged() {
    const auto state = manager_->state();
    // Answers kept while the state was unknown are settled once, on the first known state: all are
    // refused if use isn't allowed, otherwise each is left to advertising.
    if (state != bluetooth::AdapterState::unknown && !undecided_.empty()) {
        const bool allowed = state != bluetooth::AdapterState::notAllowed;
        if (!allowed) {
            token_.reset(); // they came while it wasn't known, and change nothing now that it is
        }
        for (auto& answer : std::exchange(undecided_, {})) {
            answer(allowed ? std::nullopt : std::optional<std::string_view>("advertising no"));
        }
    }
    if (state == bluetooth::AdapterState::on) {
        publish();
    } else {
        // Any state but on forgets the service and the starts not yet made, since a power cycle
        // drops them; the next power-on publishes again if a token remains.
        service_ = Service::none;
        startsWanted_ = 0;
    }
}

void Peripheral::serviceAdded(const std::optional<std::string>& error) {
    // An add callback that arrives after a state change has reset service_ is ignored.
    if (service_ != Service::adding) {
        return;
    }
    if (error) {
        service_ = Service::none;
        // Every start that waited gets its own "advertising no" after a single note; if "off"
        // cleared the token meanwhile, those starts stay unanswered.
        const std::size_t wanted = std::exchange(startsWanted_, 0);
        if (token_) {
            refused(*error, wanted);
        }
        return;
    }
    service_ = Service::added;
    if (token_) {
        startAdvertising();
    } else {
        // The service was added but there is no token: the wanted starts are dropped, and the
        // service stays for a later advertise.
        startsWanted_ = 0;
    }
}

void Peripheral::advertisingStarted(const std::optional<std::string>& error) {
    // Once "off" has cleared the token, starts still under way are not answered.
    if (!token_) {
        return;
    }
    if (error) {
        refused(*error, 1);
    } else {
        output_.say("advertising yes");
    }
}

void Peripheral::refused(const std::string& reason, std::size_t starts) {
    output_.note("Advertising: " + process::readable(reason, noteQuoteLimit));
    for (std::size_t i = 0; i < starts; ++i) {
        output_.say("advertising no");
    }
}

bluetooth::ReadReply Peripheral::read(const std::string& characteristic, std::size_t offset) const {
    // Only the token characteristic can be read, and only while a token is set.
    if (!sameUuid(characteristic, tokenId) || !token_) {
        return {bluetooth::AttResult::attributeNotFound, {}};
    }
    // An offset equal to the size gives an empty value: with a 4-byte token, offset 4 succeeds and
    // offset 5 is invalid.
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
    // This check comes before any line is said, so a refused batch gives no lines and can be
    // written again whole.
    if (output_.waiting() >= inboxBacklog) {
        return bluetooth::AttResult::busy;
    }
    // Inbox writes in a batch are reported even when another request in it names an unknown
    // characteristic; the whole batch then answers attributeNotFound.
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
