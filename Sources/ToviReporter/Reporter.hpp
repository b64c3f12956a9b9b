#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviReporter/Analytics.hpp"
#include "ToviReporter/CrashReports.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace tovi::reporter {

// A longer input line is skipped up to its line feed, like any line that is not a command.
inline constexpr std::size_t inputLineLimit = 1024 * 1024;

// How long the process stays after its input ended, so that uploads can finish.
inline constexpr std::chrono::milliseconds exitDelay{5000};

// True when reading must stop after `line`: it holds "op":"bye" exactly as written here, whatever the line
// means as JSON.
bool stopsReading(std::string_view line);

// The JSON-lines commands of the main application, handed to the two clients. Lives on the main queue: every
// call comes from there.
class Reporter final {
public:
    // `end` ends the process with a status; it is called on `main`.
    Reporter(CrashReports& crashReports, Analytics& analytics, dispatch::Queue& main,
             std::function<void(int status)> end);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // One line of input; anything that is not a known command is dropped without a word.
    void handle(std::string_view line);

    // After the last line: reports an unexpected end when no "bye" came, sends what is unsent (both only
    // with consent), and ends the process with status 0 after exitDelay.
    void endOfInput();

    bool enabled() const { return enabled_; }
    bool saidBye() const { return saidBye_; }

private:
    CrashReports& crashReports_;
    Analytics& analytics_;
    dispatch::Queue& main_;
    std::function<void(int)> end_;
    bool enabled_ = false;
    bool saidBye_ = false;
};

} // namespace tovi::reporter
