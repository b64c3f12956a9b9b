#include "ToviFiles/IndexSaver.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::files {

namespace {

// Which file a path names and how it was when looked at: enough to tell that it was replaced or changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static std::optional<FileIdentity> of(const std::filesystem::path& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    }

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

// Writes the snapshot, as it is encoded, to a temporary file beside `path` and then puts it in place, so that
// a reader sees the old file or the new one, never a part. Failures are dropped: the next save writes
// everything again. Answers whether the file is in place.
bool writeAtomically(const std::filesystem::path& path, const DeviceIndex::Snapshot& snapshot) {
    std::string temporary = path.string() + ".XXXXXX";
    process::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) {
        return false;
    }
    bool written = true;
    try {
        snapshot.writeJSON([&](std::string_view piece) {
            written = written && process::writeAll(file.get(), std::as_bytes(std::span(piece))) == 0;
        });
    } catch (const std::exception&) {
        written = false; // a name that is no UTF-8 cannot be written as JSON; the next save tries again
    }
    const bool closed = file.close() == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

struct IndexSaver::State {
    State(std::filesystem::path f, dispatch::Queue& d, dispatch::Queue& w,
          std::function<DeviceIndex::Snapshot()> s)
        : file(std::move(f)), domain(d), writing(w), snapshot(std::move(s)) {}

    const std::filesystem::path file;
    dispatch::Queue& domain;
    dispatch::Queue& writing;

    std::mutex mutex;
    std::condition_variable settled;
    std::function<DeviceIndex::Snapshot()> snapshot; // emptied when the saver goes
    bool copyAsked = false;                          // a snapshot is queued on the domain's queue
    bool writerRunning = false;                      // the writing queue has a write to do or doing
    std::optional<DeviceIndex::Snapshot> waiting; // the newest snapshot, for the write after the running one
    // What the file held when it was last written (or read), and the file as it was then. Only the writer
    // (and fileHolds(), before any save) touches these.
    std::optional<std::uint64_t> heldVersion;
    std::vector<DevicePlace> heldPlaces;
    std::optional<FileIdentity> heldFile;

    bool holds(const DeviceIndex::Snapshot& copy) const {
        return heldVersion == copy.version() && heldPlaces == copy.places() && heldFile &&
               FileIdentity::of(file) == heldFile;
    }

    void held(const DeviceIndex::Snapshot& copy) {
        heldVersion = copy.version();
        heldPlaces = copy.places();
        heldFile = FileIdentity::of(file);
    }

    bool isSettled() const { return !copyAsked && !writerRunning; }

    // On the domain's queue. The snapshot is taken under the lock, so that a saver that goes meanwhile waits
    // for it rather than leave it reading a state that is gone.
    static void takeCopy(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        self->copyAsked = false;
        if (!self->snapshot) {
            self->settled.notify_all();
            return;
        }
        self->waiting = self->snapshot();
        if (!self->writerRunning) {
            self->writerRunning = true;
            self->writing.async([self] { writeWaiting(self); });
        }
    }

    // On the writing queue: writes the newest snapshot until none waits.
    static void writeWaiting(const std::shared_ptr<State>& self) {
        for (;;) {
            std::optional<DeviceIndex::Snapshot> copy;
            {
                std::lock_guard lock(self->mutex);
                if (!self->waiting) {
                    self->writerRunning = false;
                    self->settled.notify_all();
                    return;
                }
                copy = std::move(self->waiting);
                self->waiting.reset();
            }
            if (self->holds(*copy)) {
                continue;
            }
            if (writeAtomically(self->file, *copy)) {
                self->held(*copy);
            } else {
                self->heldVersion.reset();
            }
        }
    }
};

IndexSaver::IndexSaver(std::filesystem::path file, dispatch::Queue& domain, dispatch::Queue& writing,
                       std::function<DeviceIndex::Snapshot()> snapshot)
    : state_(std::make_shared<State>(std::move(file), domain, writing, std::move(snapshot))) {}

IndexSaver::~IndexSaver() {
    std::lock_guard lock(state_->mutex);
    state_->snapshot = nullptr;
}

void IndexSaver::fileHolds(const DeviceIndex::Snapshot& snapshot) {
    state_->held(snapshot);
}

void IndexSaver::save() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->copyAsked) {
            return;
        }
        state_->copyAsked = true;
    }
    state_->domain.async([self = state_] { State::takeCopy(self); });
}

void IndexSaver::waitUntilSaved() {
    std::unique_lock lock(state_->mutex);
    state_->settled.wait(lock, [this] { return state_->isSettled(); });
}

} // namespace tovi::files
