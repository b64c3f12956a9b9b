/*
 * Keeps replies in line order with a queue of waiting entries. owe() appends a numbered
 * placeholder. say() appends text behind any placeholder while a line runs on this thread.
 * answer() fills or removes its placeholder, then flushes from the front up to the next unfilled
 * one. Each queued text is reported through hold() when it is queued and through letGo() once it
 * has been said.
 */
#include "ToviNearby/ReplyOrder.hpp"

namespace tovi::nearby {

ReplyOrder::ReplyOrder(Output output, HeldReplies held)
    : output_(std::move(output)), held_(std::move(held)) {}

ReplyOrder::ReplyOrder(process::OutputLines& lines)
    : ReplyOrder({
                     [&lines](std::string_view line) { lines.say(line); },
                     [&lines](std::string_view line) { lines.sayIfRoom(line); },
                     [&lines](std::string_view line) { lines.note(line); },
                     [&lines] { return lines.waitingOutput(); },
                 },
                 {
                     [&lines](std::string_view line) { lines.hold(line); },
                     [&lines](std::string_view line) { lines.letGo(line); },
                 }) {}

Output ReplyOrder::output() {
    return {
        [this](std::string_view line) { say(line); },
        output_.sayIfRoom,
        output_.note,
        output_.waiting,
    };
}

void ReplyOrder::run(const std::function<void()>& line) {
    // This marks the running thread so that say() can tell the line's own replies from callback
    // ones.
    running_ = std::this_thread::get_id();
    line();
    running_ = std::thread::id();
}

void ReplyOrder::say(std::string_view line) {
    // Replies from any other thread, or made when nothing is owed, go out at once.
    if (running_ != std::this_thread::get_id() || waiting_.empty()) {
        output_.say(line);
        return;
    }
    held_.hold(line);
    waiting_.emplace_back(std::string(line));
}

Answer ReplyOrder::owe() {
    const std::uint64_t reply = nextOwed_++;
    waiting_.emplace_back(reply);
    return [this, reply](std::optional<std::string_view> line) { answer(reply, line); };
}

void ReplyOrder::answer(std::uint64_t reply, std::optional<std::string_view> line) {
    for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry) {
        // A second answer to the same reply finds no placeholder and changes nothing but the
        // flush.
        if (const auto* owed = std::get_if<std::uint64_t>(&*entry); owed && *owed == reply) {
            if (line) {
                held_.hold(*line);
                *entry = std::string(*line);
            } else {
                waiting_.erase(entry);
            }
            break;
        }
    }
    flush();
}

void ReplyOrder::flush() {
    // The flush stops at the first placeholder still owed: with [#0, "a"] waiting, nothing goes
    // out until #0 is answered, then both go out in order.
    while (!waiting_.empty() && std::holds_alternative<std::string>(waiting_.front())) {
        const auto& line = std::get<std::string>(waiting_.front());
        output_.say(line);
        held_.letGo(line);
        waiting_.pop_front();
    }
}

} // namespace tovi::nearby
