/*
 * Drives one extension manager request for the status or install command and turns its reports
 * into a single answer word. run() picks activate or properties, routes each delegate report to an
 * answer and schedules a 60-second time-out that answers "missing". answered_ lets only the first
 * of these through. decide() maps the installed versions to a word, and cameraShows() polls
 * briefly for the device.
 */
#include "ToviCameraHelper/ExtensionInstaller.hpp"

namespace tovi::camera {

using systemextensions::ExtensionError;
using systemextensions::ExtensionProperties;

ExtensionInstaller::ExtensionInstaller(Command command, Bundled bundled,
                                       systemextensions::ExtensionManager& manager, dispatch::Queue& queue,
                                       CameraShows cameraShows, Answer answer, Say say)
    : command_(command), bundled_(std::move(bundled)), manager_(manager), queue_(queue),
      cameraShows_(std::move(cameraShows)), answer_(std::move(answer)), say_(std::move(say)) {}

void ExtensionInstaller::answer(std::string_view word, int status) {
    // Reports or a time-out that come after the first answer are ignored.
    if (answered_) {
        return;
    }
    answered_ = true;
    answer_(word, status);
}

void ExtensionInstaller::failed(const ExtensionError& error) {
    say_("Tovi Camera: " + error.description);
    if (command_ == Command::status) {
        // For status, any failure reads as the extension being missing.
        answer("missing", 1);
        return;
    }
    // Only the manager's own errors pass their code on, e.g. a manager error −13 answers "failed
    // -13", while a passed-on bus error answers "failed 1".
    const std::int64_t code = error.domain == systemextensions::managerErrorDomain ? error.code : 1;
    answer("failed " + std::to_string(code), 1);
}

void ExtensionInstaller::run() {
    systemextensions::RequestDelegate delegate;
    delegate.replacing = [](const ExtensionProperties&, const ExtensionProperties&) {
        // An installed version is always replaced by the bundled one.
        return systemextensions::ReplacementAction::replace;
    };
    delegate.needsUserApproval = [this] { answer("approval", 0); };
    delegate.finished = [this](systemextensions::RequestResult result) {
        // A result that completes only after a reboot also answers "approval".
        answer(result == systemextensions::RequestResult::completed ? "ready" : "approval", 0);
    };
    delegate.failed = [this](const ExtensionError& error) { failed(error); };
    delegate.foundProperties = [this](const std::vector<ExtensionProperties>& properties) {
        if (!answered_) {
            answer(decide(properties, bundled_, cameraShows_), 0);
        }
    };
    if (command_ == Command::install) {
        manager_.activate(bundled_.identifier, queue_, std::move(delegate));
    } else {
        manager_.properties(bundled_.identifier, queue_, std::move(delegate));
    }
    queue_.asyncAfter(timeOut, [this] { answer("missing", 1); });
}

std::string_view ExtensionInstaller::decide(const std::vector<ExtensionProperties>& properties,
                                            const Bundled& bundled, const CameraShows& cameraShows) {
    bool anyCandidate = false;
    for (const ExtensionProperties& installed : properties) {
        // Disabled or uninstalling versions are not candidates.
        if (!installed.isEnabled || installed.isUninstalling) {
            continue;
        }
        anyCandidate = true;
        // A match needs both bundled versions known and both equal. Only then is the camera
        // checked, giving "ready" or "restart".
        if (bundled.version && bundled.shortVersion && installed.bundleVersion == *bundled.version &&
            installed.bundleShortVersion == *bundled.shortVersion) {
            return cameraShows() ? "ready" : "restart";
        }
    }
    if (anyCandidate) {
        // Something enabled is installed, but not the bundled version.
        return "outdated";
    }
    for (const ExtensionProperties& installed : properties) {
        // Reached only without an enabled candidate; a masked version still answers "approval".
        if (installed.isAwaitingUserApproval) {
            return "approval";
        }
    }
    return "missing";
}

bool ExtensionInstaller::cameraShows(const std::function<bool()>& deviceFound, const dispatch::Clock& clock,
                                     const std::function<void(dispatch::Nanoseconds)>& sleep) {
    // 1500 ms is 1,500,000,000 ns after now.
    const std::int64_t deadline =
        clock.now() + std::chrono::nanoseconds(std::chrono::milliseconds(1500)).count();
    // Looks at least once. With a clock moved only by the sleeps, looks come at 0, 0.25 … 1.25 s,
    // six in all, and the loop ends after the sixth sleep.
    do {
        if (deviceFound()) {
            return true;
        }
        sleep(std::chrono::milliseconds(250));
    } while (clock.now() < deadline);
    return false;
}

} // namespace tovi::camera
