#include "ToviFiles/IndexSaver.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace tovi::files {

namespace {

// Writes the bytes to a temporary file beside `path` and then puts it in place, so that a reader sees the
// old file or the new one, never a part. Failures are dropped: the next save writes everything again.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::string temporary = path.string() + ".XXXXXX";
    process::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) {
        return;
    }
    const bool written =
        process::writeAll(file.get(), std::as_bytes(std::span(bytes.data(), bytes.size()))) == 0;
    const bool closed = file.close() == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

} // namespace

struct IndexSaver::State {
    State(std::filesystem::path f, dispatch::Queue& d, dispatch::Queue& w, std::function<DeviceIndex()> s)
        : file(std::move(f)), domain(d), writing(w), snapshot(std::move(s)) {}

    const std::filesystem::path file;
    dispatch::Queue& domain;
    dispatch::Queue& writing;

    std::mutex mutex;
    std::condition_variable settled;
    std::function<DeviceIndex()> snapshot; // emptied when the saver goes
    bool copyAsked = false;                // a copy is queued on the domain's queue
    bool writerRunning = false;            // the writing queue has a write to do or doing
    std::optional<DeviceIndex> waiting;    // the newest copy, for the write after the running one

    bool isSettled() const { return !copyAsked && !writerRunning; }

    // On the domain's queue. The copy is taken under the lock, so that a saver that goes meanwhile waits for
    // it rather than leave it reading a state that is gone.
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

    // On the writing queue: writes the newest copy until none waits.
    static void writeWaiting(const std::shared_ptr<State>& self) {
        for (;;) {
            std::optional<DeviceIndex> copy;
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
            std::string json;
            try {
                json = copy->toJSON();
            } catch (const std::exception&) {
                continue; // a name that is no UTF-8 cannot be written as JSON; the next save tries again
            }
            writeAtomically(self->file, json);
        }
    }
};

IndexSaver::IndexSaver(std::filesystem::path file, dispatch::Queue& domain, dispatch::Queue& writing,
                       std::function<DeviceIndex()> snapshot)
    : state_(std::make_shared<State>(std::move(file), domain, writing, std::move(snapshot))) {}

IndexSaver::~IndexSaver() {
    std::lock_guard lock(state_->mutex);
    state_->snapshot = nullptr;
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
