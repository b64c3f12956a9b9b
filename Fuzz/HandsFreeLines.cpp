// ToviHandsFree's standard input: lines cut with the program's own limit (a longer one by its start) and run
// by its command table over the tests' stand-ins for the role, the paired devices and the call audio. The
// first byte sets how the stand-ins answer (bit 0: the role later, bit 1: the devices later, bit 2: the role
// held elsewhere, bit 3: connecting fails). A line that starts with byte 01 is the phone's doing instead: its
// next byte picks an event of the connected device and the one after that its value.

#include "HandsFreeFakes.hpp"
#include "Platform/Process/LineSplitter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

using namespace tovi;
using namespace tovi::handsfree;

namespace {

void phone(fakes::Harness& h, const std::string& line) {
    if (h.role.devices.empty() || line.size() < 2) {
        return;
    }
    const auto& events = h.role.devices.back()->events;
    const std::uint8_t event = static_cast<std::uint8_t>(line[1]);
    const std::optional<int> value =
        line.size() > 2 ? std::optional<int>(static_cast<std::int8_t>(line[2])) : std::nullopt;
    switch (event % 7) {
    case 0:
        h.role.devices.back()->connected = !value;
        events.connected(value);
        break;
    case 1:
        h.role.devices.back()->connected = false;
        events.disconnected(value);
        break;
    case 2:
        h.role.devices.back()->audio = !value;
        events.audioOpened(value);
        break;
    case 3:
        h.role.devices.back()->audio = false;
        events.audioClosed();
        break;
    case 4:
        events.serviceAvailable(value);
        break;
    case 5:
        events.callActive(value);
        break;
    default:
        events.callSetup(value);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    fakes::Harness h;
    h.role.deferred = (data[0] & 1) != 0;
    h.devices.deferred = (data[0] & 2) != 0;
    h.role.held = (data[0] & 4) == 0;
    h.devices.connectWorks = (data[0] & 8) == 0;
    h.devices.list = {PairedList::Status::on,
                      {{"00:1A:7D:DA:71:13", "Pixel", 0x5a020c, false, true, {}},
                       {"00:1A:7D:DA:71:14", "Buds", 0x240404, true, false, 80}}};
    h.role.audioDevices["00:1A:7D:DA:71:13"] = 7;

    process::LineSplitter splitter(inputLineLimit);
    for (const auto& split : splitter.feed(std::as_bytes(std::span(data + 1, size - 1)))) {
        const std::string& line = split.text;
        if (split.cut) {
            h.commands.runCut(line);
        } else if (!line.empty() && line[0] == '\x01') {
            phone(h, line);
        } else {
            h.commands.run(line);
        }
        h.executor.runReady();
        h.role.release();
        h.devices.release();
        h.executor.runReady();
        h.takeLines();
        h.takeNotes();
    }
    bool ended = false;
    h.commands.endOfInput([&ended] { ended = true; });
    for (int round = 0; round < 8 && !ended; ++round) {
        h.role.release();
        h.devices.release();
        h.executor.runReady();
        h.executor.advance(std::chrono::seconds(30));
    }
    return 0;
}
