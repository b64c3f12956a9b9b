#pragma once

#include "Platform/Bluetooth/PeripheralManager.hpp"
#include "ToviNearby/Output.hpp"
#include "ToviNearby/Protocol.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tovi::nearby {

// The GATT server side: on "advertise" it publishes the service (the token to read, the inbox to write)
// and, once the service is published, advertises it; every inbox write becomes a "received" line. Each
// "advertise" with a token while the adapter is on starts advertising once, and each start is answered with
// its own "advertising yes" or "no", also when several wait for one service. A service or an advertisement
// that the system refuses is a note with its reason and "advertising no", and the next "advertise" tries
// again. The manager is made only when a command needs it; after that its state changes publish again (a
// power cycle drops the service and the advertisement, and the next power-on brings them back with an
// "advertising yes" no command asked for). After "off" nobody waits for a word: starts still under way then
// are not answered.
//
// While Bluetooth use isn't allowed (the system bus refuses us bluetoothd), every "advertise", "off"
// included, is answered "advertising no" and changes nothing. Whether it is allowed is known once bluetoothd
// has first answered: the commands that came before are answered "advertising no" then, if it isn't.
//
// While the replies not yet read by the main application reach inboxBacklog bytes, inbox writes are refused
// as busy, so that the phone writes them again later, instead of being kept without bound; a write that was
// taken always gets its "received" line.
//
// Used and called back on the main queue only.
class Peripheral final {
public:
    static constexpr std::size_t inboxBacklog = 8 << 20;

    using Factory =
        std::function<std::unique_ptr<bluetooth::PeripheralManager>(bluetooth::PeripheralManager::Handlers)>;

    Peripheral(Factory factory, Output output);

    // The "advertise" command's argument: hex token, "off", or empty (an empty token). `answer` gets the
    // command's own reply: "advertising no" for a refusal, else none (advertising answers when it starts).
    void advertise(std::string_view argument, Answer answer);
    // Makes the manager when there is none.
    void start();

    const bluetooth::PeripheralManager* manager() const { return manager_.get(); }

private:
    void publish();
    void startAdvertising();
    void stateChanged();
    void serviceAdded(const std::optional<std::string>& error);
    void advertisingStarted(const std::optional<std::string>& error);
    // A refusal with its reason, answering `starts` starts of advertising.
    void refused(const std::string& reason, std::size_t starts);
    bluetooth::ReadReply read(const std::string& characteristic, std::size_t offset) const;
    bluetooth::AttResult write(const std::vector<bluetooth::WriteRequest>& requests);

    Factory factory_;
    Output output_;
    std::unique_ptr<bluetooth::PeripheralManager> manager_;
    std::optional<Bytes> token_;
    // Since the manager last powered on: not added, asked to add, or added.
    enum class Service { none, adding, added } service_ = Service::none;
    // Starts of advertising asked for and not yet made: they wait for the service.
    std::size_t startsWanted_ = 0;
    // The answers of "advertise" commands taken before it was known whether Bluetooth use is allowed.
    std::vector<Answer> undecided_;
};

} // namespace tovi::nearby
