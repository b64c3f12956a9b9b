// ToviNearby's standard input: lines cut with the program's own limit and run as the program runs them, on a
// central, a peripheral and a Wi-Fi join whose radios are the tests' stand-ins. The first byte sets the
// adapters' state (so that probes, advertising and sends go their different ways), the rest is the input.

#include "NearbyFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Process/LineSplitter.hpp"
#include "ToviNearby/Nearby.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace tovi;
using namespace tovi::nearby;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto state = static_cast<bluetooth::AdapterState>(data[0] % 5);
    dispatch::ManualExecutor executor;
    dispatch::Queue& mainQueue = executor.makeQueue("main");
    dispatch::Queue& worker = executor.makeQueue("wifi");
    testing::Lines lines;
    ReplyOrder replies(lines.output(), lines.held());
    testing::FakeCentralManager* centralManager = nullptr;
    testing::FakePeripheralManager* peripheralManager = nullptr;
    Central central(
        mainQueue,
        [&](bluetooth::CentralManager::Handlers handlers) {
            auto made = std::make_unique<testing::FakeCentralManager>(std::move(handlers));
            made->currentState = state;
            centralManager = made.get();
            return made;
        },
        replies.output());
    Peripheral peripheral(
        [&](bluetooth::PeripheralManager::Handlers handlers) {
            auto made = std::make_unique<testing::FakePeripheralManager>(std::move(handlers));
            made->currentState = state;
            peripheralManager = made.get();
            return made;
        },
        replies.output());
    auto wifi = std::make_shared<testing::FakeWifi>();
    wifi->visible = {"home"};
    WifiJoin join({worker, wifi}, {executor.makeQueue("leave"), wifi}, replies.output());
    Nearby nearby(
        mainQueue, central, peripheral, join,
        [&wifi](std::function<void(bool)> answer) { answer(wifi->interface.has_value()); }, replies);

    std::size_t answeredAdds = 0;
    process::LineSplitter splitter(inputLineLimit);
    for (const auto& line : splitter.feed(std::as_bytes(std::span(data + 1, size - 1)))) {
        if (line.cut) {
            nearby.runLong(line.text);
        } else {
            nearby.run(line.text);
        }
        executor.runReady();
        // Every write a send started succeeds or fails by turns, and the peer comes and goes.
        if (centralManager) {
            for (std::size_t i = 0; i < centralManager->writes.size(); ++i) {
                centralManager->answerWrite(i, i % 2 == 0);
            }
            centralManager->writes.clear();
            for (const std::string& peer : centralManager->takeCalls()) {
                if (peer.rfind("connect ", 0) == 0) {
                    centralManager->connectAndDiscover(peer.substr(8));
                }
            }
            executor.runReady();
        }
        // Every service added is taken or refused by turns.
        if (peripheralManager) {
            for (; answeredAdds < peripheralManager->added.size(); ++answeredAdds) {
                peripheralManager->handlers.serviceAdded(
                    answeredAdds % 2 == 0 ? std::nullopt : std::optional<std::string>("Refused"));
            }
        }
        lines.said.clear();
        lines.noted.clear();
    }
    // The time-outs and the probe's wait.
    executor.advance(std::chrono::seconds(120));
    executor.runReady();
    return 0;
}
