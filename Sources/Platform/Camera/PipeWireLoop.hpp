#pragma once

#include "Platform/Camera/ReadableWatcher.hpp"
#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <string>

struct pw_main_loop;
struct pw_loop;

namespace tovi::camera {

// A PipeWire main loop as a serial queue: work, deadlines, watched descriptors and signals all run on the
// thread that calls run(), together with the PipeWire streams and proxies made on this loop. Deadlines are
// CLOCK_MONOTONIC nanoseconds.
//
// async() and asyncAt() may be called from any thread; watch() and onSignal() only before run() or on the
// loop's own thread. Calls PipeWire's pw_init() (once per process) and silences its logging.
class PipeWireLoop final : public dispatch::Queue, public ReadableWatcher {
public:
    explicit PipeWireLoop(std::string label);
    ~PipeWireLoop() override;
    PipeWireLoop(const PipeWireLoop&) = delete;
    PipeWireLoop& operator=(const PipeWireLoop&) = delete;

    const std::string& label() const override { return label_; }
    void async(dispatch::Work work) override;
    void asyncAt(std::int64_t deadline, dispatch::Nanoseconds leeway, dispatch::Work work) override;
    const dispatch::Clock& clock() const override { return dispatch::MonotonicClock::shared(); }

    std::unique_ptr<Watching> watch(int descriptor, std::function<void()> readable) override;
    // Runs `handler` on the loop when `signal` arrives (PipeWire blocks it for the other threads).
    void onSignal(int signal, std::function<void()> handler);

    // Runs the loop until quit(); on the calling thread.
    void run();
    void quit();

    // PipeWire's own loop, for the contexts that run on it.
    pw_loop* pipeWireLoop() const;

private:
    struct Engine;
    std::string label_;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::camera
