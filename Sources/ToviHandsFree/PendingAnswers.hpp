#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <memory>

namespace tovi::handsfree {

// Counts the answers still due to lines already read, so that the end of input can wait for them. Whoever
// owes an answer holds a token until it has given it (or knows it gives none). Lives on the main queue.
class PendingAnswers final {
public:
    using Token = std::shared_ptr<void>;

    explicit PendingAnswers(dispatch::Queue& main);
    PendingAnswers(const PendingAnswers&) = delete;
    PendingAnswers& operator=(const PendingAnswers&) = delete;

    Token hold();
    // Runs `then` on the main queue once no token is held any more (soon, when none is held now).
    void whenIdle(std::function<void()> then);
    bool idle() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::handsfree
