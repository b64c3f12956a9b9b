/*
 * Joins an InputReader to a LineSplitter. Each piece of bytes goes through the splitter, and each
 * line it completes goes to the handlers; cut lines go to longLine. The shared Lines object owns
 * the handlers, the splitter and the InputReader, and the InputReader's handlers reach it only
 * through a weak pointer. When stopsAfter answers true, the InputReader is stopped and `end` runs
 * at once. Otherwise `end` runs after finish() has handed over any unterminated last line.
 */
#include "Platform/Process/LineReader.hpp"

#include "Platform/Process/InputReader.hpp"
#include "Platform/Process/LineSplitter.hpp"

namespace tovi::process {

struct LineReader::Lines {
    explicit Lines(Handlers h) : handlers(std::move(h)), splitter(handlers.lineLimit) {}

    Handlers handlers;
    LineSplitter splitter;
    std::unique_ptr<InputReader> input;

    // Answers whether reading stops after this line.
    bool hand(LineSplitter::Line line) {
        // A cut line never reaches stopsAfter or `line` and never stops reading; with no longLine
        // handler it is dropped.
        if (line.cut) {
            if (handlers.longLine) {
                handlers.longLine(std::move(line.text));
            }
            return false;
        }
        // stopsAfter is asked before `line` takes the text by move, because the moved-from text
        // may be empty afterwards.
        const bool stops = handlers.stopsAfter && handlers.stopsAfter(line.text);
        handlers.line(std::move(line.text));
        return stops;
    }

    void take(std::span<const std::byte> bytes) {
        // The rest of this vector is discarded on a stop, so lines from the same piece that follow
        // the stopping one are never handed over.
        for (auto& line : splitter.feed(bytes)) {
            if (hand(std::move(line))) {
                // Stopping first sets the InputReader's stopped flag, so it never calls its own
                // `end` (finish()); `end` runs only once.
                input->stop();
                handlers.end();
                return;
            }
        }
    }

    void finish() {
        // hand's answer is ignored: the input has ended anyway, and `end` follows.
        if (auto last = splitter.finish()) {
            hand(std::move(*last));
        }
        handlers.end();
    }
};

LineReader::LineReader(int descriptor, dispatch::Queue& queue, Handlers handlers)
    : lines_(std::make_shared<Lines>(std::move(handlers))) {
    // Held only while a handler runs, so a reader that goes meanwhile leaves the lines whole until it ends.
    const std::weak_ptr<Lines> lines = lines_;
    // Built after lines_ exists so that the weak pointer refers to it; nothing is read before
    // start().
    lines_->input = std::make_unique<InputReader>(descriptor, queue,
                                                  InputReader::Handlers{
                                                      [lines](std::span<const std::byte> bytes) {
                                                          if (auto held = lines.lock()) {
                                                              held->take(bytes);
                                                          }
                                                      },
                                                      [lines] {
                                                          if (auto held = lines.lock()) {
                                                              held->finish();
                                                          }
                                                      },
                                                  });
}

// Dropping lines_ destroys the InputReader, whose destructor cancels its source; a handler that is
// running keeps its own shared pointer.
LineReader::~LineReader() = default;

void LineReader::start() {
    lines_->input->start();
}

void LineReader::pause() {
    lines_->input->pause();
}

void LineReader::resume() {
    lines_->input->resume();
}

} // namespace tovi::process
