/*
 * Holds the queued work of all its queues in one mutex-guarded list of items, each with a due time
 * and a submission number. runOneDueBy() takes the earliest due item out and runs it outside the
 * lock through its ManualQueue. advance() and runUntilIdle() move the ManualClock from deadline to
 * deadline between runs.
 */
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <algorithm>

namespace tovi::dispatch {

class ManualExecutor::ManualQueue final : public Queue {
public:
    ManualQueue(ManualExecutor& owner, std::string label) : owner_(owner), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void async(Work work) override { owner_.add(this, owner_.clock_.now(), std::move(work)); }
    void asyncAt(std::int64_t deadline, Nanoseconds leeway, Work work) override {
        const std::int64_t due =
            owner_.lateness_ == Lateness::allLeeway ? deadline + leeway.count() : deadline;
        owner_.add(this, due, std::move(work));
    }
    const Clock& clock() const override { return owner_.clock_; }

    void run(const Work& work) { perform(work); }

private:
    ManualExecutor& owner_;
    std::string label_;
};

ManualExecutor::ManualExecutor(std::int64_t start) : clock_(start) {}

ManualExecutor::~ManualExecutor() = default;

Queue& ManualExecutor::makeQueue(std::string label) {
    std::lock_guard lock(mutex_);
    // Each queue sits behind its own unique_ptr, so the reference answered stays valid as more
    // queues are made.
    queues_.push_back(std::make_unique<ManualQueue>(*this, std::move(label)));
    return *queues_.back();
}

void ManualExecutor::add(ManualQueue* queue, std::int64_t due, Work work) {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{due, nextOrder_++, queue, std::move(work)});
}

// The earliest due item runs first; items due at the same time run in the order they were queued.
bool ManualExecutor::runOneDueBy(std::int64_t time) {
    Item item;
    {
        std::lock_guard lock(mutex_);
        auto first = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (first == items_.end() || first->due > time) {
            return false;
        }
        // The item is taken out and the lock released before it runs, so work can queue more work
        // without deadlocking, and the next search sees that work.
        item = std::move(*first);
        items_.erase(first);
    }
    item.queue->run(item.work);
    return true;
}

bool ManualExecutor::nextDue(std::int64_t& due) const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return false;
    }
    due = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
              return a.due < b.due;
          })->due;
    return true;
}

std::size_t ManualExecutor::runReady() {
    std::size_t ran = 0;
    while (runOneDueBy(clock_.now())) {
        ++ran;
    }
    return ran;
}

void ManualExecutor::advance(Nanoseconds step) {
    const std::int64_t target = clock_.now() + step.count();
    std::int64_t due = 0;
    // Starting from 0 with a step of 50 and items due at 10 and 30, the clock stops at 10, then at
    // 30, then ends at 50.
    while (nextDue(due) && due <= target) {
        // An item that is already due keeps the current time, so the clock never moves back.
        if (due > clock_.now()) {
            clock_.set(due);
        }
        runReady();
    }
    clock_.set(target);
    runReady();
}

void ManualExecutor::runUntilIdle(Nanoseconds limit) {
    const std::int64_t end = clock_.now() + limit.count();
    std::int64_t due = 0;
    runReady();
    // Unlike advance(), the clock stays at the last deadline it ran rather than moving on to the
    // limit.
    while (nextDue(due) && due <= end) {
        if (due > clock_.now()) {
            clock_.set(due);
        }
        runReady();
    }
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace tovi::dispatch
