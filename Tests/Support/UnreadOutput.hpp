#pragma once

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/OutputLines.hpp"
#include "Platform/Process/ReplyBackpressure.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <array>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovi::testing {

// A line program's replies on a pipe that the test reads only when it chooses, full from the start so that
// no reply is written before, and the hold that too many unread replies put on the program's input
// (ReplyBackpressure on `queue`, which reads it), on the test's executor: `reading` says whether input is
// read now. Notes go nowhere.
class UnreadOutput final {
public:
    // Reads and runs input line `number`.
    using ReadLine = std::function<void(std::size_t number)>;

    UnreadOutput(dispatch::ManualExecutor& executor, std::size_t bound)
        : executor_(executor), queue(executor.makeQueue("main")),
          backpressure(lines, queue, bound, [this](bool hold) { reading = !hold; }) {
        // With empty lines, which the reading skips.
        const std::string empty(4096, '\n');
        ::fcntl(pipe_[1].get(), F_SETFL, O_NONBLOCK);
        for (std::size_t size : {empty.size(), std::size_t{1}}) {
            while (::write(pipe_[1].get(), empty.data(), size) > 0) {
            }
        }
        ::fcntl(pipe_[1].get(), F_SETFL, 0);
        // The end: replies that were not read fail to be written, so a test that stops early ends.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~UnreadOutput() { pipe_[0].reset(); }
    UnreadOutput(const UnreadOutput&) = delete;
    UnreadOutput& operator=(const UnreadOutput&) = delete;

    // Reads input lines while input is read, until `count` have been: after each, the hold is checked and
    // the queue runs what is ready.
    void feed(std::size_t count, const ReadLine& readLine) {
        while (reading && read < count) {
            readLine(read++);
            backpressure.check();
            executor_.runReady();
        }
    }

    // Reads the replies whenever input is held back, and input while it is not, until `count` lines have
    // been read and `replies` replies received; answers those.
    std::vector<std::string> readAll(std::size_t count, std::size_t replies, const ReadLine& readLine) {
        std::vector<std::string> received;
        while (received.size() < replies) {
            const auto drained = drain(replies - (count - read) - received.size());
            received.insert(received.end(), drained.begin(), drained.end());
            executor_.runReady();
            if (!reading) {
                throw std::runtime_error("input is still held back with every reply read");
            }
            feed(count, readLine);
        }
        return received;
    }

private:
    // Reads the next `count` replies, which must be every one given so far, and waits until they are counted
    // as written, by when the hold's release has been handed to the queue.
    std::vector<std::string> drain(std::size_t count) {
        std::vector<std::string> replies;
        while (replies.size() < count) {
            const auto end = pending_.find('\n');
            if (end == std::string::npos) {
                std::array<char, 65536> buffer;
                const ssize_t got = ::read(pipe_[0].get(), buffer.data(), buffer.size());
                if (got <= 0) {
                    throw std::runtime_error("the replies ended early");
                }
                pending_.append(buffer.data(), static_cast<std::size_t>(got));
                continue;
            }
            if (end > 0) {
                replies.push_back(pending_.substr(0, end));
            }
            pending_.erase(0, end + 1);
        }
        std::promise<void> written;
        lines.whenOutputBelow(1, [&written] { written.set_value(); });
        written.get_future().get();
        return replies;
    }

    static std::array<process::UniqueFd, 2> makePipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        return {process::UniqueFd(ends[0]), process::UniqueFd(ends[1])};
    }

    dispatch::ManualExecutor& executor_;
    std::array<process::UniqueFd, 2> pipe_ = makePipe();
    process::UniqueFd nowhere_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    process::LineWriter outputWriter_{pipe_[1].get()};
    process::LineWriter errorWriter_{nowhere_.get()};
    std::string pending_;

public:
    dispatch::Queue& queue;
    process::OutputLines lines{outputWriter_, errorWriter_};
    bool reading = true;
    std::size_t read = 0; // input lines read
    process::ReplyBackpressure backpressure;
};

} // namespace tovi::testing
