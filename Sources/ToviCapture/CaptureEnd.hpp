#pragma once

#include <string>

namespace tovi::capture {

// How a capture ends by itself: `failed` is reported as an "ERROR " line and status 1, `stopped` (the system
// refused or stopped the capture) as a "STOPPED " line and status 2.
struct CaptureEnd {
    enum class Kind { failed, stopped };
    Kind kind = Kind::failed;
    std::string message;

    static CaptureEnd failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static CaptureEnd stopped(std::string message) { return {Kind::stopped, std::move(message)}; }
    bool operator==(const CaptureEnd&) const = default;

    // The line and the exit status that end the program with it.
    std::string line() const { return (kind == Kind::failed ? "ERROR " : "STOPPED ") + message; }
    int status() const { return kind == Kind::failed ? 1 : 2; }

    // The case name and the message as a quoted string, for the self test: stopped("display 7 is not there").
    std::string description() const;
};

} // namespace tovi::capture
