#pragma once

#include "Platform/Dispatch/SerialQueue.hpp"
#include "ToviFiles/FileProviderExtension.hpp"
#include "ToviFiles/FilesCommandLine.hpp"
#include "ToviFiles/Mount/ChangePoller.hpp"
#include "ToviFiles/Mount/MountHost.hpp"

#include <functional>

namespace tovi::files {

// One domain served as a FUSE mount: the extension, the host that mounts it and the poller of change passes.
class FilesService final {
public:
    // `mountGone` runs (on the host's thread) when the mount has gone from outside.
    FilesService(const FilesCommandLine& line, std::function<void()> mountGone);
    FilesService(const FilesService&) = delete;
    FilesService& operator=(const FilesService&) = delete;

    // Mounts and starts serving and polling; throws std::runtime_error with a sentence when it cannot mount.
    void start();

    // A change pass now (SIGUSR1); merges with one that runs.
    void requestChangePass() { poller_.requestPass(); }

    // The orderly end: no further pass starts, the final save is queued (the principal class's invalidation)
    // and written, then the mount goes.
    void finish();

    FileProviderExtension& extension() { return extension_; }

private:
    fileprovider::Domain domain_;
    std::function<void()> mountGone_;
    FileProviderExtension extension_;
    fileprovider::MountHost host_;
    dispatch::SerialQueue pollerQueue_{"now.zentorvik.files.poller"};
    fileprovider::ChangePoller poller_;
};

} // namespace tovi::files
