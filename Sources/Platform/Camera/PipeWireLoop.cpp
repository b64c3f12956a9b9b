/*
 * Turns a PipeWire main loop into a work queue that any thread can feed. async and asyncAt push
 * work under the mutex and signal the wake event. On the loop's thread, drain runs the ready work
 * and every due deadline, then arm either signals again or sets one absolute one-shot timer for
 * the earliest deadline left. The same loop also watches descriptors and signals through its own
 * sources. run blocks its caller until quit.
 */
#include "Platform/Camera/PipeWireLoop.hpp"

#include <deque>
#include <mutex>
#include <pipewire/pipewire.h>
#include <queue>
#include <vector>

namespace tovi::camera {

namespace {

// Earliest deadline first; equal deadlines run in the order they were queued. For example, two
// entries at deadline 5 with orders 1 and 2: order 1 compares smaller, so it reaches the top
// first.
struct Timed {
    std::int64_t deadline;
    std::uint64_t order;
    dispatch::Work work;
    bool operator>(const Timed& other) const {
        return deadline != other.deadline ? deadline > other.deadline : order > other.order;
    }
};

// pw_init must precede the first pw_main_loop_new; call_once makes every later loop skip it.
void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        // The program's own lines are the only ones on standard error.
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
    });
}

} // namespace

struct PipeWireLoop::Engine {
    PipeWireLoop& owner;
    pw_main_loop* main = nullptr;
    pw_loop* loop = nullptr;
    spa_source* wake = nullptr;
    spa_source* timer = nullptr;
    std::vector<spa_source*> signals;
    std::vector<std::unique_ptr<std::function<void()>>> signalHandlers;

    std::mutex mutex;
    std::deque<dispatch::Work> ready;
    std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timed;
    std::uint64_t order = 0;
    // -1 means the timer is disarmed because no deadline is queued; -2 makes the next arm()
    // program the timer even for a deadline it armed before.
    std::int64_t armedFor = -1;

    // Throws std::runtime_error when no main loop can be made; both sources call back into this
    // engine, so it must outlive them.
    explicit Engine(PipeWireLoop& o) : owner(o) {
        initialise();
        main = pw_main_loop_new(nullptr);
        if (!main) {
            throw std::runtime_error("can't make a PipeWire main loop");
        }
        loop = pw_main_loop_get_loop(main);
        wake = pw_loop_add_event(loop, &Engine::woken, this);
        timer = pw_loop_add_timer(loop, &Engine::expired, this);
    }

    // Every source belongs to the loop, so all are destroyed before the main loop itself.
    ~Engine() {
        for (spa_source* source : signals) {
            pw_loop_destroy_source(loop, source);
        }
        pw_loop_destroy_source(loop, timer);
        pw_loop_destroy_source(loop, wake);
        pw_main_loop_destroy(main);
    }

    static void woken(void* data, std::uint64_t) { static_cast<Engine*>(data)->drain(); }
    static void expired(void* data, std::uint64_t) {
        auto* engine = static_cast<Engine*>(data);
        {
            // The one-shot timer is spent, whatever it finds due.
            std::lock_guard lock(engine->mutex);
            engine->armedFor = -2;
        }
        engine->drain();
    }

    // Runs the work that is ready and the deadlines that are due, then arms the timer for the next one.
    void drain() {
        std::deque<dispatch::Work> now;
        {
            std::lock_guard lock(mutex);
            // The work runs after the lock is released, so it may call async or asyncAt itself.
            // Work queued during the run waits for the next drain, which arm triggers by
            // signalling the wake event again.
            now.swap(ready);
            const std::int64_t time = owner.clock().now();
            while (!timed.empty() && timed.top().deadline <= time) {
                // priority_queue only exposes a const top; the entry is popped right after, so its
                // moved-from work is never read.
                now.push_back(std::move(const_cast<Timed&>(timed.top()).work));
                timed.pop();
            }
        }
        for (auto& work : now) {
            owner.perform(work);
        }
        arm();
    }

    void arm() {
        std::int64_t next;
        {
            std::lock_guard lock(mutex);
            if (!ready.empty()) {
                pw_loop_signal_event(loop, wake);
                return;
            }
            next = timed.empty() ? -1 : timed.top().deadline;
            // Leaves the timer alone when it is already set for this deadline.
            if (next == armedFor) {
                return;
            }
            armedFor = next;
        }
        if (next < 0) {
            pw_loop_update_timer(loop, timer, nullptr, nullptr, false);
            return;
        }
        // An absolute CLOCK_MONOTONIC time; 0 would disarm, so the past becomes 1 ns.
        timespec value{next / 1'000'000'000, next % 1'000'000'000};
        if (next <= 0) {
            value = {0, 1};
        }
        pw_loop_update_timer(loop, timer, &value, nullptr, true);
    }
};

PipeWireLoop::PipeWireLoop(std::string label)
    : label_(std::move(label)), engine_(std::make_unique<Engine>(*this)) {}

PipeWireLoop::~PipeWireLoop() = default;

pw_loop* PipeWireLoop::pipeWireLoop() const {
    return engine_->loop;
}

void PipeWireLoop::async(dispatch::Work work) {
    {
        std::lock_guard lock(engine_->mutex);
        engine_->ready.push_back(std::move(work));
    }
    pw_loop_signal_event(engine_->loop, engine_->wake);
}

void PipeWireLoop::asyncAt(std::int64_t deadline, dispatch::Nanoseconds, dispatch::Work work) {
    {
        std::lock_guard lock(engine_->mutex);
        engine_->timed.push(Timed{deadline, engine_->order++, std::move(work)});
        // The timer is armed on the loop's thread, after the wake-up.
        engine_->armedFor = -2;
    }
    pw_loop_signal_event(engine_->loop, engine_->wake);
}

namespace {

class IoWatching final : public ReadableWatcher::Watching {
public:
    IoWatching(pw_loop* loop, int descriptor, std::function<void()> readable)
        : loop_(loop), readable_(std::move(readable)) {
        // Hang-up and error also count as readable, so the callback runs and can find out that the
        // descriptor has ended.
        source_ = pw_loop_add_io(loop, descriptor, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                                 &IoWatching::ready, this);
    }
    ~IoWatching() override { pw_loop_destroy_source(loop_, source_); }

private:
    static void ready(void* data, int, std::uint32_t) {
        // The callback may end this watch; keep the function alive while it runs.
        auto readable = static_cast<IoWatching*>(data)->readable_;
        readable();
    }
    pw_loop* loop_;
    std::function<void()> readable_;
    spa_source* source_ = nullptr;
};

} // namespace

std::unique_ptr<ReadableWatcher::Watching> PipeWireLoop::watch(int descriptor,
                                                               std::function<void()> readable) {
    return std::make_unique<IoWatching>(engine_->loop, descriptor, std::move(readable));
}

void PipeWireLoop::onSignal(int signal, std::function<void()> handler) {
    // Each handler lives behind its own unique_ptr, so its address stays fixed as the vector
    // grows; the signal source keeps that raw pointer.
    auto& stored =
        engine_->signalHandlers.emplace_back(std::make_unique<std::function<void()>>(std::move(handler)));
    engine_->signals.push_back(pw_loop_add_signal(
        engine_->loop, signal, [](void* data, int) { (*static_cast<std::function<void()>*>(data))(); },
        stored.get()));
}

// Blocks the calling thread until quit; that thread becomes the loop's thread, where all queued
// work and callbacks run.
void PipeWireLoop::run() {
    pw_main_loop_run(engine_->main);
}

void PipeWireLoop::quit() {
    pw_main_loop_quit(engine_->main);
}

} // namespace tovi::camera
