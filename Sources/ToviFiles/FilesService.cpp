/*
 * Builds one domain's extension, mount host and change poller from the command line, then starts
 * and stops them in a fixed order.
 */
#include "ToviFiles/FilesService.hpp"

#include "Platform/Process/LineWriter.hpp"

namespace tovi::files {

namespace {

DeviceState::Setup setupOf(const FilesCommandLine& line) {
    DeviceState::Setup setup;
    setup.groupContainer = line.groupContainer;
    setup.applicationSupport = line.stateDirectory;
    setup.note = [](const std::string& text) {
        process::LineWriter::standardError().write("Tovi Files: " + text);
    };
    return setup;
}

fileprovider::MountOptions mountOptionsOf(const FilesCommandLine& line) {
    fileprovider::MountOptions options;
    options.mountpoint = line.mountpoint;
    options.source = line.displayName;
    // cacheFolder() can throw UsageError, so building the service can fail before anything mounts.
    options.cacheDirectory = line.cacheFolder();
    options.cacheLimit = line.cacheLimit;
    return options;
}

} // namespace

// Members start in declaration order. host_ needs extension_ and domain_ built, and poller_ needs
// pollerQueue_, and its pass calls host_.
FilesService::FilesService(const FilesCommandLine& line, std::function<void()> mountGone)
    : domain_{line.domain, line.displayName}, mountGone_(std::move(mountGone)),
      extension_(domain_, setupOf(line)), host_(extension_, domain_, mountOptionsOf(line)),
      poller_(pollerQueue_, line.pollInterval, [this] { host_.runChangePass(); }) {}

void FilesService::start() {
    host_.mount();
    host_.start(mountGone_);
    poller_.start();
}

void FilesService::finish() {
    // Stopping the poller first means no change pass runs while the final save is queued and
    // written and the mount goes.
    poller_.stop();
    extension_.invalidate();
    extension_.state().waitUntilSaved();
    host_.unmount();
}

} // namespace tovi::files
