// ToviNearby: meets phones over Bluetooth LE and joins Wi-Fi networks; one command per line on standard
// input, replies on standard output, notes on standard error. The end of standard input ends it at once.

#include "Platform/Bluetooth/BluezCentral.hpp"
#include "Platform/Bluetooth/BluezPeripheral.hpp"
#include "Platform/Bluetooth/BluezSession.hpp"
#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/InputReader.hpp"
#include "Platform/Process/LineSplitter.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/OutputLines.hpp"
#include "Platform/Process/ReplyBackpressure.hpp"
#include "Platform/Process/Start.hpp"
#include "Platform/Wifi/NetworkManagerWifi.hpp"
#include "ToviNearby/Nearby.hpp"
#include "ToviNearby/ReplyOrder.hpp"
#include "ToviNearby/Service.hpp"

#include <unistd.h>

using namespace tovi;

int main() {
    process::reopenClosedStandardDescriptors();
    // A reader that went away makes writes fail, not the program end: only the end of input ends it.
    process::ignoreSigpipe();

    process::EndLatch latch;
    dispatch::MainQueue mainQueue;
    process::OutputLines lines(process::LineWriter::standardOutput(), process::LineWriter::standardError());
    nearby::ReplyOrder replies(lines);
    const nearby::Output output = replies.output();

    bluetooth::BluezSession session(mainQueue);
    nearby::Central central(
        mainQueue,
        [&session](bluetooth::CentralManager::Handlers handlers) {
            return std::make_unique<bluetooth::BluezCentral>(session, nearby::serviceId, nearby::inboxId,
                                                             std::move(handlers));
        },
        output);
    nearby::Peripheral peripheral(
        [&session](bluetooth::PeripheralManager::Handlers handlers) {
            return std::make_unique<bluetooth::BluezPeripheral>(session, std::move(handlers));
        },
        output);
    // Joining, leaving and the probe's look for a Wi-Fi interface each have a queue and a connection to
    // NetworkManager of their own, so that none of them waits behind another.
    dispatch::SerialQueue joinQueue("now.zentorvik.nearby.join");
    dispatch::SerialQueue leaveQueue("now.zentorvik.nearby.leave");
    dispatch::SerialQueue lookQueue("now.zentorvik.nearby.look");
    nearby::WifiJoin join({joinQueue, std::make_shared<wifi::NetworkManagerWifi>()},
                          {leaveQueue, std::make_shared<wifi::NetworkManagerWifi>()}, output);
    auto lookForWifi = [&mainQueue, &lookQueue, wifi = std::make_shared<wifi::NetworkManagerWifi>()](
                           std::function<void(bool)> answer) {
        lookQueue.async([&mainQueue, wifi, answer = std::move(answer)] {
            const bool present = wifi->interfaceName().has_value();
            mainQueue.async([answer, present] { answer(present); });
        });
    };
    nearby::Nearby nearby(mainQueue, central, peripheral, join, lookForWifi, replies);

    // Standard input is read on the main queue's loop and each line runs as it comes. The end of input ends
    // the program there and then, without waiting for timers or work under way: lines that come with it
    // (their writer gone by the time they are read) are not run, and a last piece without its line feed is
    // no command. While the main application leaves too many replies unread, its input waits in the pipe.
    process::InputReader* reading = nullptr;
    process::ReplyBackpressure backpressure(lines, mainQueue, nearby::replyBacklog, [&reading](bool hold) {
        if (hold) {
            reading->pause();
        } else {
            reading->resume();
        }
    });
    process::LineSplitter splitter(nearby::inputLineLimit);
    process::InputReader input(
        STDIN_FILENO, mainQueue,
        {[&splitter, &nearby, &latch, &backpressure](std::span<const std::byte> bytes) {
             if (process::writerHasGone(STDIN_FILENO)) {
                 latch.end(0);
             }
             for (const auto& line : splitter.feed(bytes)) {
                 if (line.cut) {
                     nearby.runLong(line.text);
                 } else {
                     nearby.run(line.text);
                 }
             }
             backpressure.check();
         },
         [&latch] { latch.end(0); }});
    reading = &input;
    input.start();

    mainQueue.run();
    latch.end(0);
}
