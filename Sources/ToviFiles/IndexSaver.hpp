#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace tovi::files {

// Saves a domain's index to its file without holding up the domain's queue for the encoding and the write.
//
// save() asks for a snapshot of the index as it is when the domain's queue next gets to it; a save asked
// while another still waits there is absorbed by it, so a burst of changes costs one snapshot. The snapshot
// shares the index's listings (the index copies one only if it changes it meanwhile); it is encoded and
// written, piece by piece, on the writing queue, one write at a time and newest last: a snapshot taken while
// a write runs waits for it, replacing an older one that still waits, so the file always ends in the latest
// state. The file is replaced whole (a reader sees the old file or the new one); a write that fails is
// dropped, and the next save writes everything again. A snapshot of what the file holds already (the same
// version of the index, the same places) is not written again, unless the file is no longer the one written
// (or read) then.
//
// save() and waitUntilSaved() may be called from any thread; `snapshot` runs on the domain's queue. After the
// saver is gone, work it queued does nothing more than finish a write that had begun.
class IndexSaver final {
public:
    IndexSaver(std::filesystem::path file, dispatch::Queue& domain, dispatch::Queue& writing,
               std::function<DeviceIndex::Snapshot()> snapshot);
    ~IndexSaver();
    IndexSaver(const IndexSaver&) = delete;
    IndexSaver& operator=(const IndexSaver&) = delete;

    // The file, as it is now, holds what the snapshot holds (the index was read from it). Call before any
    // save.
    void fileHolds(const DeviceIndex::Snapshot& snapshot);

    void save();

    // Waits until every save asked before it is on disk (or has failed). Its snapshot is taken on the
    // domain's queue and written on the writing queue, so never call it from work on either.
    void waitUntilSaved();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::files
