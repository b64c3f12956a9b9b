/*
 * Counts the answers still owed in a shared State. Each token's deleter lowers the count, and when
 * it reaches zero the callbacks that whenIdle queued are posted to the queue.
 */
#include "ToviHandsFree/PendingAnswers.hpp"

#include <cstddef>
#include <vector>

namespace tovi::handsfree {

struct PendingAnswers::State {
    explicit State(dispatch::Queue& q) : queue(q) {}
    dispatch::Queue& queue;
    std::size_t held = 0;
    std::vector<std::function<void()>> waiting;

    void released() {
        if (--held == 0) {
            settle();
        }
    }

    // Waiters run from the queue, never from inside the answer that let the last token go.
    void settle() {
        for (auto& then : waiting) {
            queue.async(std::move(then));
        }
        waiting.clear();
    }
};

PendingAnswers::PendingAnswers(dispatch::Queue& main) : state_(std::make_shared<State>(main)) {}

PendingAnswers::Token PendingAnswers::hold() {
    ++state_->held;
    // A null pointer with a deleter: the count drops when the last copy of the token goes, and the
    // State copy held in the deleter keeps the count alive past this object.
    return Token(nullptr, [state = state_](void*) { state->released(); });
}

void PendingAnswers::whenIdle(std::function<void()> then) {
    state_->waiting.push_back(std::move(then));
    if (state_->held == 0) {
        state_->settle();
    }
}

bool PendingAnswers::idle() const {
    return state_->held == 0;
}

} // namespace tovi::handsfree
