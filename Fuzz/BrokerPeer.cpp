// The extension's broker against a hostile feeder on a real socketpair: packets of any bytes, pools handed
// over with real memfds of any shape, frames and stops in any order, while the camera device pulls frames
// on a manual clock. Whatever the feeder sends, the broker's own answers are well-formed messages.
//
// The input is a list of steps, each a step byte and its operands:
//   0: a packet of the next (2-byte length) bytes as they are
//   1: a pool message of the next 8 bytes' shape with a sealed memfd of that shape (when it can be made)
//   2: a pool message of the next 8 bytes' shape with a sealed memfd of 1 slot of 4096 bytes
//   3: a frame of the next 24 bytes' description, BGRA
//   4: start the sink;  5: stop it;  6: describe;  7: subscribe to the use
//   8: the clock moves on by the next byte's low 6 bits in milliseconds
//   9: the apps stop or start streaming;  10: the apps have a free buffer for this step only (without one, a
//      picture costs no drawing at 1280 x 720, which keeps runs fast)

#include "CameraFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ToviCamera/CameraBroker.hpp"
#include "ToviCamera/CameraDevice.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraCore/FramePool.hpp"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

using namespace tovi;
using namespace tovi::camera;

namespace {

class Steps {
public:
    explicit Steps(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    std::uint64_t number(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= std::uint64_t{at_ < bytes_.size() ? bytes_[at_] : std::uint8_t{0}} << (8 * i);
            ++at_;
        }
        return value;
    }
    std::span<const std::byte> take(std::size_t count) {
        const std::size_t start = std::min(at_, bytes_.size());
        count = std::min(count, bytes_.size() - start);
        at_ = start + count;
        return std::as_bytes(bytes_.subspan(start, count));
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dispatch::ManualExecutor executor{1'000'000'000'000};
    dispatch::Queue& queue = executor.makeQueue("now.zentorvik.camera");
    testing::PollingWatch watch;
    testing::FakeOutput output;
    std::unique_ptr<CameraDevice> device;
    CameraBroker broker(
        queue, queue, watch,
        CameraBroker::Hooks{[](const Peer&) {
                                HelperCheck check;
                                check.record("running code by pid", HelperCheck::Outcome::passed());
                                return check;
                            },
                            [&device](const SinkClient& client) {
                                device->authorizedSink(client);
                                device->startSink(client);
                            },
                            [&device](ClientId id) { device->stopSink(id); },
                            [&device] {
                                return broker::Description{"Tovi Camera", "id", {}, 42, device->currentUse()};
                            },
                            [](const std::string&) {}});
    device = std::make_unique<CameraDevice>(
        queue, output, broker,
        CameraDevice::Hooks{[](const std::string&) {},
                            [&broker](const std::string& text) { broker.publishUse(text); }});
    output.noFreeBuffer = true;
    device->startStreaming();
    device->activeFormatChanged(1);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    process::UniqueFd client(ends[0]);
    ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
    broker.add(process::UniqueFd(ends[1]), Peer{100, ::getuid(), {}});

    const auto settle = [&] {
        while (watch.pump() + executor.runReady() > 0) {
        }
        for (;;) {
            auto received = broker::receivePacket(client.get(), broker::maxMessageBytes);
            if (received.kind != broker::Received::Kind::packet) {
                return received.kind != broker::Received::Kind::end;
            }
            if (received.descriptor) {
                __builtin_trap(); // the broker hands out no descriptor
            }
            broker::decode(received.bytes); // throws, and so fails, for a malformed answer
        }
    };
    const auto send = [&](std::span<const std::byte> bytes, int descriptor = -1) {
        broker::sendPacket(client.get(), bytes, descriptor);
    };

    bool streaming = true;
    Steps steps(std::span(data, size));
    while (!steps.done()) {
        const auto step = steps.number(1) % 11;
        switch (step) {
        case 0:
            send(steps.take(steps.number(2)));
            break;
        case 1:
        case 2: {
            const bool asStated = step == 1;
            const broker::SetPool shape{static_cast<std::uint32_t>(steps.number(4)),
                                        static_cast<std::uint32_t>(steps.number(4))};
            std::optional<broker::FeederPool> pool;
            try {
                if (asStated && shape.slotCount * std::uint64_t{shape.slotBytes} <= (8u << 20)) {
                    pool.emplace(shape.slotCount, shape.slotBytes);
                } else {
                    pool.emplace(1, 4096);
                }
            } catch (const broker::PoolError&) {
                pool.emplace(1, 4096);
            }
            send(broker::encode(shape), pool->descriptor());
            break;
        }
        case 3: {
            broker::PutFrame frame{};
            frame.sequence = steps.number(8);
            frame.slot = static_cast<std::uint32_t>(steps.number(4));
            frame.width = static_cast<std::uint32_t>(steps.number(4));
            frame.height = static_cast<std::uint32_t>(steps.number(4));
            frame.bytesPerRow = static_cast<std::uint32_t>(steps.number(4));
            frame.pixelFormat = broker::pixelFormatBGRA;
            send(broker::encode(frame));
            break;
        }
        case 4:
            send(broker::encode(broker::StartSink{}));
            break;
        case 5:
            send(broker::encode(broker::StopSink{}));
            break;
        case 6:
            send(broker::encode(broker::Describe{}));
            break;
        case 7:
            send(broker::encode(broker::SubscribeUse{}));
            break;
        case 8:
            executor.advance(std::chrono::milliseconds(steps.number(1) % 64));
            break;
        case 9:
            streaming ? device->stopStreaming() : device->startStreaming();
            streaming = !streaming;
            break;
        default:
            output.noFreeBuffer = false;
            break;
        }
        const bool open = settle();
        output.noFreeBuffer = true;
        if (!open) {
            break; // the broker ended the connection
        }
    }
    device.reset();
    executor.runReady();
    return 0;
}
