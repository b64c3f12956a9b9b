/*
 * Entry point of the camera helper: parses the arguments into one CameraCommand and hands it to a
 * handler that does not return, each ending the process through the EndLatch with a status. Usage
 * errors end with status 2. status and install build a SessionExtensionManager and drive an
 * ExtensionInstaller on a main queue. watch prints camera changes until standard input ends. feed
 * and feedH264 stream pictures through the broker's camera system and stop on SIGTERM or SIGINT,
 * and probe runs a CameraProbe. Diagnostics go to standard error and results to standard output.
 */
#include "ToviCameraHelper/Program.hpp"

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Media/LibavcodecDecompression.hpp"
#include "Platform/Process/BaseDirectories.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/InputReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviCameraCore/InstallManifest.hpp"
#include "ToviCameraHelper/BrokerCameraSystem.hpp"
#include "ToviCameraHelper/CameraCommand.hpp"
#include "ToviCameraHelper/CameraFeed.hpp"
#include "ToviCameraHelper/CameraH264Feed.hpp"
#include "ToviCameraHelper/CameraPermission.hpp"
#include "ToviCameraHelper/CameraProbe.hpp"
#include "ToviCameraHelper/CameraWatch.hpp"
#include "ToviCameraHelper/ExtensionInstaller.hpp"
#include "ToviCameraHelper/FeedInput.hpp"
#include "ToviCameraHelper/SessionExtensionManager.hpp"
#include "ToviVideo/HelperLine.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovi::camera {

namespace fs = std::filesystem;

namespace {

void say(const std::string& text) {
    // Each message becomes a single line on standard error, apart from what goes to standard
    // output.
    process::LineWriter::standardError().write(video::HelperLine::oneLine(text));
}

void print(const std::string& text) {
    process::LineWriter::standardOutput().write(text);
}

std::uint64_t uptime() {
    // The shared monotonic clock's reading as an unsigned count, handed to the feeds.
    return static_cast<std::uint64_t>(dispatch::MonotonicClock::shared().now());
}

void sleepFor(dispatch::Nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

[[noreturn]] void install(ExtensionInstaller::Command command, process::EndLatch& latch) {
    const std::string identifier = std::string(bundleIdentifier) + ".extension";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const auto dataHome = process::BaseDirectories::dataHome();
    const auto configHome = process::BaseDirectories::configHome();
    if (!dataHome || !configHome) {
        // Without them there is no place for the extension, its service file or its unit.
        say("Tovi Camera: HOME is not set to an absolute path, nor XDG_DATA_HOME and XDG_CONFIG_HOME");
        // status answers "missing" and install answers "failed 1", both with status 1.
        latch.end(1, process::LineWriter::standardOutput(),
                  command == ExtensionInstaller::Command::status ? "missing" : "failed 1");
    }
    systemextensions::SessionExtensionManager::Setup setup;
    setup.bundles = self.parent_path() / "SystemExtensions";
    setup.dataHome = *dataHome;
    setup.configHome = *configHome;
    // Installed extensions live under the data home in tovi-camera/SystemExtensions/<identifier>.
    setup.installed = setup.dataHome / "tovi-camera" / "SystemExtensions";
    setup.program = extensionProgram;
    // Records this helper's own path and its SHA-256 beside the installed copy. The path is
    // captured by value because the manager calls this later on its worker thread.
    setup.writeManifest = [self](const fs::path& folder, const broker::BundleInfo& bundle) {
        broker::InstallManifest manifest{bundle.version, bundle.shortVersion, self, broker::sha256Hex(self)};
        manifest.write(folder / broker::InstallManifest::fileName);
    };
    // Opens a fresh broker connection with a one-second timeout and is true once the broker lists
    // at least one device; the manager polls it after starting the extension.
    setup.answers = [] {
        cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket(),
                                                std::chrono::seconds(1));
        return !system.devices().empty();
    };
    systemextensions::SessionExtensionManager manager(setup);
    const auto bundle = systemextensions::SessionExtensionManager::readBundle(setup.bundles / identifier);
    // The versions stay empty when the bundled information can't be read.
    ExtensionInstaller::Bundled bundled{identifier, std::nullopt, std::nullopt};
    if (bundle) {
        bundled.version = bundle->version;
        bundled.shortVersion = bundle->shortVersion;
    }

    cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket());
    dispatch::MainQueue queue;
    ExtensionInstaller installer(
        command, bundled, manager, queue,
        [&system] {
            // Polls until the broker shows the feed's named device, timed by the monotonic clock.
            return ExtensionInstaller::cameraShows(
                [&system] { return CameraFeed::device(system, CameraFeed::deviceName).has_value(); },
                dispatch::MonotonicClock::shared(), sleepFor);
        },
        [&latch](std::string_view word, int status) {
            // The installer's closing word goes to standard output with its status.
            latch.end(status, process::LineWriter::standardOutput(), word);
        },
        say);
    installer.run();
    queue.run();
    // Reached only if the queue stops running without the latch having ended the process.
    latch.end(1);
}

[[noreturn]] void watch(process::EndLatch& latch) {
    cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket());
    dispatch::MainQueue queue;
    // Standard input only keeps the watch going: what comes is dropped, and its end ends the watch there
    // and then.
    process::InputReader input(STDIN_FILENO, queue, {{}, [&latch] { latch.end(0); }});
    input.start();
    CameraWatch watcher(system, queue, print);
    watcher.start();
    queue.run();
    latch.end(0);
}

// SIGTERM and SIGINT as a descriptor that turns readable when one comes, so that a feed sees them where it
// waits for its input or its output and ends as at the end of its input, its sink stopped first. Called
// before any thread starts, so that no thread takes them the default way. Without a signalfd they keep their
// default action.
process::UniqueFd stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    process::UniqueFd descriptor(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!descriptor) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return descriptor;
}

[[noreturn]] void feedRaw(const CameraCommand& command, process::EndLatch& latch) {
    const process::UniqueFd stop = stopSignals();
    // FeedInput waits on standard input and the stop descriptor together, so a signal ends the
    // feed like the end of input.
    FeedInput input(STDIN_FILENO, stop.get());
    cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket());
    CameraFeed feed(command.width, command.height, system, say, uptime);
    latch.end(feed.run(input));
}

[[noreturn]] void feedH264(const CameraCommand& command, process::EndLatch& latch) {
    const process::UniqueFd stop = stopSignals();
    // A closed standard output then makes the write fail and return an error instead of killing
    // the process, and the line callback reports that as false.
    process::ignoreSigpipe();
    FeedInput input(STDIN_FILENO, stop.get());
    cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket());
    // The inner scope destroys the feed before latch.end ends the process.
    int status = 0;
    {
        // A stop that comes while the main application does not read a line ends the feed as a closed
        // output does.
        CameraH264Feed feed(
            command.width, command.height, command.quarterTurns, system, media::libavcodecDecompression(),
            [&input](std::string_view line) {
                // Writes only once standard output is writable; false on a stop or a failed write
                // ends the feed.
                return input.waitForOutput(STDOUT_FILENO) &&
                       process::LineWriter::standardOutput().write(line) == 0;
            },
            say, uptime);
        status = feed.run(input);
    }
    latch.end(status);
}

} // namespace

void runProgram(int argc, char** argv) {
    // Files opened later then cannot take descriptors 0 to 2.
    process::reopenClosedStandardDescriptors();
    process::EndLatch latch;
    CameraCommand command;
    try {
        // argv[0], the program's own name, is skipped.
        command = CameraCommand::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        latch.end(2, process::LineWriter::standardError(), error.what());
    }
    // No case needs a break because every handler is [[noreturn]].
    switch (command.kind) {
    case CameraCommand::Kind::status:
        install(ExtensionInstaller::Command::status, latch);
    case CameraCommand::Kind::install:
        install(ExtensionInstaller::Command::install, latch);
    case CameraCommand::Kind::watch:
        watch(latch);
    case CameraCommand::Kind::feedH264:
        feedH264(command, latch);
    case CameraCommand::Kind::feed:
        feedRaw(command, latch);
    case CameraCommand::Kind::probe: {
        cameraclient::BrokerCameraSystem system(cameraclient::BrokerCameraSystem::userSocket());
        CameraProbe probe(5, system, cameraclient::cameraPermission(), dispatch::MonotonicClock::shared(),
                          sleepFor, print, say);
        latch.end(probe.run());
    }
    }
    // Reached only for a kind that matches none of the cases.
    latch.end(2);
}

} // namespace tovi::camera
