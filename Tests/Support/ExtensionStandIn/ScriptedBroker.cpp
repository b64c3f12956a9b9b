/*
 * Acts as the other end of a camera broker on a SOCK_SEQPACKET socket, on its own thread. serve()
 * accepts one client at a time and decodes each packet into a Message. It records the message's
 * name and sends back answers chosen by admit, holdFrames and holdTaken. The test thread and
 * serve() share client_, the records and untaken_ under lock_. fedPictures() and heardUntilEnd()
 * wait on changed_ until serve() has recorded enough, or until `patience` runs out.
 */
#include "ScriptedBroker.hpp"

#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraCore/FramePool.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovi::testing {

namespace broker = camera::broker;

namespace {

// Bounds every wait, so a fault shows up as a failed check instead of a hang.
constexpr std::chrono::seconds patience(30);

// Names a message by its alternative's index; indexes past the six listed get the generic text.
std::string nameOf(const broker::Message& message) {
    static const char* const names[] = {"describe",  "subscribeUse", "setPool",
                                        "startSink", "stopSink",     "putFrame"};
    return message.index() < std::size(names) ? names[message.index()] : "an extension's message";
}

} // namespace

ScriptedBroker::ScriptedBroker(const std::filesystem::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        std::perror("ScriptedBroker: listening");
    }
    thread_ = std::thread([this] { serve(); });
}

// Shutting down the listener makes accept() fail, and hangUp() ends the current receive loop.
// serve() can then return and be joined.
ScriptedBroker::~ScriptedBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    hangUp();
    thread_.join();
    ::close(listener_);
}

void ScriptedBroker::send(const broker::Message& message) {
    sendRaw(broker::encode(message));
}

// Holds lock_ so that packets do not interleave with take() and client_ cannot change mid-send.
void ScriptedBroker::sendRaw(const std::vector<std::byte>& bytes) {
    const std::lock_guard guard(lock_);
    broker::sendPacket(client_, bytes);
}

// Sends Taken for the held sequences in the order they were fed, then forgets them.
void ScriptedBroker::take() {
    const std::lock_guard guard(lock_);
    for (const auto sequence : untaken_) {
        broker::sendPacket(client_, broker::encode(broker::Taken{sequence}));
    }
    untaken_.clear();
}

void ScriptedBroker::hangUp() {
    const std::lock_guard guard(lock_);
    // Only shuts the client down; serve() closes the descriptor once its receive loop ends.
    if (client_ >= 0) {
        ::shutdown(client_, SHUT_RDWR);
    }
}

// Returns whatever was fed even when the wait times out, so the caller's size check shows the
// shortfall.
std::vector<std::uint32_t> ScriptedBroker::fedPictures(std::size_t count) {
    std::unique_lock held(lock_);
    changed_.wait_for(held, patience, [&] { return fed_.size() >= count; });
    return fed_;
}

std::vector<std::string> ScriptedBroker::heardUntilEnd(int ends) {
    std::unique_lock held(lock_);
    changed_.wait_for(held, patience, [&] { return ends_ >= ends; });
    return heard_;
}

void ScriptedBroker::serve() {
    for (;;) {
        // Blocks until a client connects. A failure, such as after the destructor's shutdown, ends
        // the thread.
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        {
            const std::lock_guard guard(lock_);
            // Published under the lock, so send() and hangUp() from the test thread reach this
            // connection.
            client_ = client;
            ++connections;
        }
        // One pool per connection, replaced by each SetPool on it.
        std::unique_ptr<broker::MappedPool> pool;
        for (;;) {
            auto received = broker::receivePacket(client, broker::maxMessageBytes);
            // Anything but a whole packet, such as a close, a hang-up or an error, ends this
            // connection.
            if (received.kind != broker::Received::Kind::packet) {
                break;
            }
            const broker::Message message = broker::decode(received.bytes);
            std::vector<broker::Message> answers;
            {
                const std::lock_guard guard(lock_);
                heard_.push_back(nameOf(message));
            }
            if (std::holds_alternative<broker::Describe>(message)) {
                answers.push_back(
                    broker::Description{"Tovi Camera",
                                        "6A4E9B1C",
                                        {{"Tovi Camera", 1, "source"}, {"Tovi Camera Input", 0, "sink"}},
                                        42,
                                        "idle"});
            } else if (const auto* shape = std::get_if<broker::SetPool>(&message)) {
                // The pool is mapped from the descriptor that came with the SetPool packet.
                pool = std::make_unique<broker::MappedPool>(std::move(received.descriptor), *shape);
            } else if (std::holds_alternative<broker::StartSink>(message)) {
                if (admit) {
                    answers.push_back(broker::Started{});
                } else {
                    answers.push_back(broker::StartRefused{EPERM, "not confirmed"});
                }
            } else if (std::holds_alternative<broker::StopSink>(message)) {
                answers.push_back(broker::Stopped{});
            } else if (const auto* frame = std::get_if<broker::PutFrame>(&message)) {
                const auto bytes = pool->frame(*frame);
                {
                    const std::lock_guard guard(lock_);
                    // Joins the first three bytes little-endian: 0x01, 0x02, 0x03 gives 0x030201.
                    fed_.push_back(std::to_integer<std::uint32_t>(bytes[0]) |
                                   std::to_integer<std::uint32_t>(bytes[1]) << 8 |
                                   std::to_integer<std::uint32_t>(bytes[2]) << 16);
                    // Held back before the picture counts as fed, so a take() after fedPictures() answers it.
                    if (holdTaken) {
                        untaken_.push_back(frame->sequence);
                    }
                }
                // Wakes fedPictures() only after the picture and any held sequence are both
                // recorded.
                changed_.notify_all();
                if (!holdTaken) {
                    answers.push_back(broker::Taken{frame->sequence});
                }
                if (!holdFrames) {
                    answers.push_back(broker::Released{frame->sequence});
                }
            }
            // Sent after lock_ is released, because send() takes lock_ itself and std::mutex is
            // not recursive.
            for (const auto& answer : answers) {
                send(answer);
            }
        }
        {
            const std::lock_guard guard(lock_);
            ::close(client_);
            client_ = -1;
            // The "end" marker and ends_ are updated together, so heardUntilEnd() sees a complete
            // record.
            heard_.push_back("end");
            ++ends_;
        }
        changed_.notify_all();
    }
}

} // namespace tovi::testing
