#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/FileProvider/Extension.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::fileprovider {

struct MountOptions {
    std::filesystem::path mountpoint;
    // Shown as the mount's source (the domain's display name).
    std::string source;
    // The host's own folder for downloaded and staged contents; see ContentCache.
    std::filesystem::path cacheDirectory;
    // The most bytes of downloaded contents kept there; see ContentCache for the default.
    std::optional<std::uintmax_t> cacheLimit;
    // Begins each failure line: "<name>: <operation> <path>: <message>".
    std::string name = "Tovi Files";
    // How long the kernel may keep names, attributes and the absence of a name without asking again.
    std::chrono::duration<double> entryTimeout = std::chrono::seconds(1);
    std::chrono::duration<double> attributeTimeout = std::chrono::seconds(1);
    std::chrono::duration<double> negativeTimeout = std::chrono::milliseconds(500);
    // How long a folder's listing answers lookups before the folder is listed again: this long after it was
    // taken, and this long plus the kernel's time-out after it last answered one (see FolderListings).
    dispatch::Nanoseconds listingLifetime = std::chrono::seconds(1);
    const dispatch::Clock* clock = &dispatch::MonotonicClock::shared();
    // Where failure lines go; standard error when absent.
    std::function<void(std::string_view line)> report;
};

// Plays the system's part for one domain on Linux: mounts it with FUSE and turns what programs do with the
// mount into calls of the extension. Requests are read on a few threads of the host's own, which never wait
// for the extension: every answer is sent from the completion of the call it needed, on whichever thread that
// runs, so a long download holds up nothing else. Reads of a download still arriving are the exception: once
// their bytes are there, they are handed back to the host's first thread and answered from it.
class MountHost final {
public:
    MountHost(ReplicatedExtension& extension, Domain domain, MountOptions options);
    // Unmounts if still mounted, and waits until every request handed to the extension has been answered.
    ~MountHost();
    MountHost(const MountHost&) = delete;
    MountHost& operator=(const MountHost&) = delete;

    // Mounts the domain; throws std::runtime_error with a sentence when it cannot.
    void mount();

    // Serves the mount on a thread of its own. `ended` runs on that thread when the mount has gone from
    // outside (an unmount by another program), not after unmount().
    void start(std::function<void()> ended);

    // Takes the mount away (lazily, so programs that still use it do not keep it) and stops serving.
    void unmount();

    // Asks the extension what changed in the working set, takes the answer into the host's listings and
    // tells the kernel to forget the names, attributes and cached pages that changed. Blocks until the
    // extension has answered; call it from a thread that serves no request (the poller's).
    void runChangePass();

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::fileprovider
