/*
 * Keeps lines in the order their commands were read. reserve() appends an empty Line that its
 * Place fills, say() appends a finished Line behind any that wait, and write() sends the leading
 * run of finished Lines. A Place whose last copy goes without a line finishes its Line with no
 * text, so the lines behind it move on. finish() arms a timer that fills every waiting Line with
 * its fallback; once the deque empties, it runs the callback, and lines said after that are
 * dropped.
 */
#include "ToviHandsFree/Replies.hpp"

#include "Platform/Process/Utf8Text.hpp"

#include <deque>
#include <utility>
#include <vector>

namespace tovi::handsfree {

namespace {

struct Line {
    // Absent when the place was given up without a line, so the Line is removed without anything
    // being written.
    std::optional<std::string> text;
    std::optional<std::string> fallback;
    bool done = false;
};

} // namespace

struct Replies::State {
    State(dispatch::Queue& q, Output o) : queue(q), output(std::move(o)) {}

    dispatch::Queue& queue;
    Output output;
    std::deque<std::shared_ptr<Line>> lines; // the first is still waiting for its line
    bool finishing = false;
    bool ended = false;
    std::function<void()> finished;
    std::unique_ptr<dispatch::Timer> limit;
    bool writing = false;

    void done(Line& line, std::optional<std::string> text) {
        // A second say, or the Held destructor after a say, changes nothing.
        if (line.done) {
            return;
        }
        line.text = std::move(text);
        line.done = true;
        hold(line);
        write();
    }

    void write() {
        if (writing) {
            return; // a place given up while a line is being written: the loop below takes it
        }
        writing = true;
        // Stops at the first Line not yet done: with lines [done, waiting, done], only the first
        // is written.
        while (!lines.empty() && lines.front()->done) {
            const auto line = std::move(lines.front());
            lines.pop_front();
            if (line->text) {
                output.say(*line->text);
                output.letGo(*line->text);
            }
        }
        writing = false;
        // std::exchange empties finished, so the end callback is queued only once.
        if (lines.empty() && finished) {
            limit.reset();
            // From the end on, what comes later (a connection's outcome, a device's change) is not written.
            queue.async([this, then = std::exchange(finished, {})] {
                ended = true;
                then();
            });
        }
    }

    // A line's text counts as waiting from here until it is said, also when that is at once: no dip between.
    void hold(const Line& line) {
        if (line.text) {
            output.hold(*line.text);
        }
    }

    void giveUp() {
        for (const auto& line : lines) {
            if (!line->done) {
                // A place with no fallback gets none here and so writes nothing.
                line->text = line->fallback;
                line->done = true;
                hold(*line);
            }
        }
        write();
    }
};

struct Replies::Place::Held {
    // Weak, so a Place that outlives Replies does nothing.
    std::weak_ptr<State> state;
    std::shared_ptr<Line> line;

    ~Held() {
        if (const auto held = state.lock()) {
            held->done(*line, std::nullopt);
        }
    }
};

void Replies::Place::say(std::string line) const {
    if (const auto state = held_->state.lock()) {
        state->done(*held_->line, std::move(line));
    }
}

Replies::Replies(dispatch::Queue& main, Output output)
    : state_(std::make_shared<State>(main, std::move(output))) {}

Replies::Replies(dispatch::Queue& main, process::OutputLines& lines)
    : Replies(main, {[&lines](std::string_view line) { lines.say(line); },
                     [&lines](std::string_view note) { lines.note(note); },
                     [&lines](std::string_view line) { lines.hold(line); },
                     [&lines](std::string_view line) { lines.letGo(line); }}) {}

Replies::~Replies() = default;

Replies::Place Replies::reserve(std::optional<std::string> fallback) {
    auto line = std::make_shared<Line>();
    line->fallback = std::move(fallback);
    state_->lines.push_back(line);
    auto held = std::make_shared<Place::Held>();
    held->state = state_;
    held->line = std::move(line);
    return Place(std::move(held));
}

void Replies::say(std::string line) {
    // Dropped once finish's callback has run.
    if (state_->ended) {
        return;
    }
    // With nothing waiting, the line is written at once, without hold or letGo.
    if (state_->lines.empty()) {
        state_->output.say(line);
        return;
    }
    state_->output.hold(line);
    state_->lines.push_back(std::make_shared<Line>(Line{std::move(line), std::nullopt, true}));
}

void Replies::note(std::string_view note) {
    // Notes carry what others sent (input lines, a peer's error texts): shown as text on one line.
    state_->output.note(process::readable(note));
}

void Replies::finish(dispatch::Nanoseconds limit, std::function<void()> then) {
    // A second finish is ignored, and the first callback and limit are kept.
    if (state_->finishing) {
        return;
    }
    state_->finishing = true;
    state_->finished = std::move(then);
    state_->limit =
        std::make_unique<dispatch::Timer>(state_->queue, limit, dispatch::Nanoseconds::zero(),
                                          dispatch::Nanoseconds::zero(), [state = std::weak_ptr(state_)] {
                                              if (const auto held = state.lock()) {
                                                  held->giveUp();
                                              }
                                          });
    // Covers the case where every place already has its line, so the end comes without waiting for
    // the timer.
    state_->write();
}

} // namespace tovi::handsfree
