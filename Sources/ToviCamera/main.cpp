// Tovi Camera Extension: the virtual camera "Tovi Camera" as a per-user daemon. It publishes the camera's
// PipeWire source node, serves the feeders' broker socket in the user's runtime directory, and owns its name
// on the session bus once both stand. It runs until SIGTERM or SIGINT.

#include "Platform/Camera/PipeWireCameraOutput.hpp"
#include "Platform/Camera/PipeWireLoop.hpp"
#include "Platform/Camera/SessionBusName.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/SignalSource.hpp"
#include "Platform/Process/BaseDirectories.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/OutputLines.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviCamera/CameraBroker.hpp"
#include "ToviCamera/CameraDevice.hpp"
#include "ToviCamera/CameraHelperIdentity.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/CameraFormat.hpp"
#include "ToviCameraCore/CameraStreamRole.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

using namespace tovi;
using namespace tovi::camera;

namespace {

constexpr const char* busName = "now.zentorvik.camera.extension";

PipeWireCameraOutput::Settings outputSettings() {
    PipeWireCameraOutput::Settings settings;
    settings.nodeName = "tovi-camera";
    settings.description = std::string(streamRole::sourceName);
    for (const CameraSize& size : cameraFormat::sizes) {
        settings.sizes.push_back({size.width, size.height});
    }
    settings.framesPerSecond = cameraFormat::framesPerSecond;
    settings.useProperty = std::string(cameraUse::property);
    settings.initialUse = "idle";
    settings.manufacturer = "Tovi";
    settings.model = "Tovi Camera";
    return settings;
}

} // namespace

int main() {
    process::reopenClosedStandardDescriptors();
    process::ignoreSigpipe();
    // Before any thread starts, so that the signals to end reach only the loop.
    dispatch::SignalSource::block({SIGTERM, SIGINT});

    process::EndLatch latch;
    process::LineWriter& standardError = process::LineWriter::standardError();
    // The log is written on a thread of its own: a journal or a parent that reads it late holds up only that
    // thread, never the camera, and lines are dropped (and counted) while too many wait.
    process::OutputLines lines(process::LineWriter::standardOutput(), standardError);
    const auto log = [&lines](const std::string& line) { lines.note(line); };
    std::optional<broker::BrokerListener> listener;
    // An extension that ends leaves no socket behind for clients to find.
    const auto withdraw = [&listener] {
        if (listener) {
            listener->withdraw();
        }
    };
    const auto fail = [&](const std::string& line) {
        withdraw();
        latch.end(1, standardError, line);
    };

    const auto runtime = process::BaseDirectories::runtimeDirectory();
    if (!runtime) {
        fail("Tovi Camera Extension: XDG_RUNTIME_DIR is not set");
    }
    try {
        listener.emplace(*runtime);
    } catch (const broker::AnotherRuns& error) {
        latch.end(0, standardError, std::string("Tovi Camera Extension: ") + error.what());
    } catch (const broker::PlaceError& error) {
        fail(std::string("Tovi Camera Extension: ") + error.what());
    }

    std::error_code ignored;
    const CameraHelperIdentity identity =
        CameraHelperIdentity::load(std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path());

    PipeWireLoop loop("now.zentorvik.camera");
    // The last lines go out first, unless standard error is not read within a second.
    for (const int signal : {SIGTERM, SIGINT}) {
        loop.onSignal(signal, [&latch, &lines, &loop, &withdraw] {
            withdraw();
            lines.whenNotesWritten([&latch] { latch.end(0); });
            loop.asyncAfter(std::chrono::seconds(1), [&latch] { latch.end(0); });
        });
    }

    std::unique_ptr<PipeWireCameraOutput> output;
    try {
        output = std::make_unique<PipeWireCameraOutput>(loop, outputSettings(), log);
    } catch (const std::exception& error) {
        fail(std::string("Can't add the Tovi Camera device: ") + error.what());
    }

    // The feeding-client check reads the client's executable: never on the loop.
    dispatch::SerialQueue checks("now.zentorvik.camera.check");
    std::unique_ptr<CameraDevice> device;
    CameraBroker cameraBroker(
        loop, checks, loop,
        CameraBroker::Hooks{
            [&identity](const Peer& peer) { return identity.check(peer); },
            [&device](const SinkClient& client) {
                device->authorizedSink(client);
                device->startSink(client);
            },
            [&device](ClientId client) { device->stopSink(client); },
            [&output, &device] {
                return broker::Description{
                    std::string(streamRole::sourceName),
                    std::string(cameraFormat::deviceID),
                    {{std::string(streamRole::sourceName), 1, std::string(cameraFormat::sourceID)},
                     {std::string(streamRole::sinkName), 0, std::string(cameraFormat::sinkID)}},
                    output->serial(),
                    device->currentUse()};
            },
            log});
    device = std::make_unique<CameraDevice>(
        loop, *output, cameraBroker, CameraDevice::Hooks{log, [&cameraBroker](const std::string& text) {
                                                             cameraBroker.publishUse(text);
                                                         }});

    cameraBroker.serve(*listener);

    std::optional<SessionBusName> bus;
    try {
        bus.emplace(loop);
    } catch (const std::exception& error) {
        fail(std::string("Tovi Camera Extension: ") + error.what());
    }
    // The name is owned once the node is published and the socket listens, so that an activation completes
    // only when the camera can be used.
    output->onPublished([&] {
        try {
            bus->own(busName);
        } catch (const SessionBusName::Taken& error) {
            withdraw();
            latch.end(0, standardError, std::string("Tovi Camera Extension: ") + error.what());
        } catch (const std::exception& error) {
            fail(std::string("Tovi Camera Extension: ") + error.what());
        }
    });
    // Published now, or once PipeWire answers; again after PipeWire comes back.
    output->open(CameraOutput::Events{[&device] { device->startStreaming(); },
                                      [&device] { device->stopStreaming(); },
                                      [&device](std::int64_t index) { device->activeFormatChanged(index); }});

    loop.run();
    withdraw();
    latch.end(0);
}
