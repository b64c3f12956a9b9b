#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovi::reporter {

// One frame of a failure's stack trace, as the caller describes it.
struct StackFrame {
    std::string symbol;
    std::string file;
    std::int64_t line = 0;

    bool operator==(const StackFrame&) const = default;
};

// The crash-report client of the reporting service. Called on one queue only; no call reports a result.
class CrashReports {
public:
    virtual ~CrashReports() = default;

    virtual void setCollectionEnabled(bool enabled) = 0;
    // Absent clears the user identifier.
    virtual void setUserId(std::optional<std::string> userId) = 0;
    virtual void setCustomValue(std::string key, std::string value) = 0;
    virtual void log(std::string line) = 0;
    virtual void recordFailure(std::string name, std::string reason, std::vector<StackFrame> frames) = 0;
    virtual void deleteUnsentReports() = 0;
    virtual void sendUnsentReports() = 0;
};

} // namespace tovi::reporter
