// Tovi Files: serves one File Provider domain (one phone's storage) as a FUSE mount until the mount goes or
// SIGTERM or SIGINT comes; SIGUSR1 asks the phone what changed at once.

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/SignalSource.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviFiles/FilesService.hpp"

#include <csignal>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

using namespace tovi;

int main(int argc, char** argv) {
    // A large folder's listing passes through buffers of many megabytes that live a moment (its reply, its
    // files); from 1 MiB up each has pages of its own, which go back to the system when it goes, instead of
    // the allocator keeping them for good once it has seen such sizes.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    process::reopenClosedStandardDescriptors();
    process::ignoreSigpipe();
    // Before any thread starts, so that every thread inherits the mask and the signals reach the sources.
    dispatch::SignalSource::block({SIGTERM, SIGINT, SIGUSR1});
    static process::EndLatch latch;
    auto& errors = process::LineWriter::standardError();

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<files::FilesCommandLine> line;
    try {
        line = files::FilesCommandLine::parse(arguments);
        line->cacheFolder();
    } catch (const files::UsageError& error) {
        latch.end(2, errors, std::string("Tovi Files: ") + error.what());
    }

    dispatch::MainQueue main;
    std::optional<files::FilesService> service;
    const auto end = [&] {
        main.async([&] {
            service->finish();
            latch.end(0);
        });
    };
    try {
        service.emplace(*line, end);
        service->start();
    } catch (const std::exception& error) {
        latch.end(1, errors, std::string("Tovi Files: ") + error.what());
    }
    dispatch::SignalSource terminate(main, SIGTERM, end);
    dispatch::SignalSource interrupt(main, SIGINT, end);
    dispatch::SignalSource changes(main, SIGUSR1, [&] { service->requestChangePass(); });
    main.run();
    latch.end(0);
}
