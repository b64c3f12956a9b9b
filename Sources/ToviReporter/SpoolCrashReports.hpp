#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviReporter/CrashReports.hpp"
#include "ToviReporter/HttpPoster.hpp"
#include "ToviReporter/ReportSpool.hpp"
#include "ToviReporter/ServiceOptions.hpp"

#include <deque>
#include <map>
#include <memory>

namespace tovi::reporter {

// The crash-report client: each failure becomes a JSON report in the spool, with a snapshot of the user
// identifier, the custom keys and the recent log lines; "send" posts every waiting report, one request each,
// on the worker queue. While collection is off nothing is recorded or sent. What a report carries is bounded
// as the hosted crash-reporting services bound it: custom keys and the log are kept within the capacities
// below, whatever the main application sends.
class SpoolCrashReports final : public CrashReports {
public:
    // The most recent log lines, at most this many and this many bytes together (the oldest go first; a
    // longer line is cut).
    static constexpr std::size_t logCapacity = 64;
    static constexpr std::size_t logByteCapacity = 64 * 1024;
    // Custom keys beyond this many are ignored, unless they replace the value of one already kept; keys and
    // values are cut to customTextLimit bytes.
    static constexpr std::size_t customKeyCapacity = 64;
    static constexpr std::size_t customTextLimit = 1024;

    // `worker` runs the uploads, which block; `poster` is used on it alone.
    SpoolCrashReports(ServiceOptions options, dispatch::Queue& worker, HttpPoster& poster,
                      WallClock clock = std::chrono::system_clock::now);

    void setCollectionEnabled(bool enabled) override;
    void setUserId(std::optional<std::string> userId) override;
    void setCustomValue(std::string key, std::string value) override;
    void log(std::string line) override;
    void recordFailure(std::string name, std::string reason, std::vector<StackFrame> frames) override;
    void deleteUnsentReports() override;
    void sendUnsentReports() override;

    static constexpr std::string_view path = "crash-reports";

private:
    ServiceOptions options_;
    dispatch::Queue& worker_;
    HttpPoster& poster_;
    WallClock clock_;
    // Shared with uploads still queued on the worker.
    std::shared_ptr<ReportSpool> spool_;
    bool collecting_ = false;
    std::optional<std::string> userId_;
    std::map<std::string, std::string> keys_;
    std::deque<std::string> logs_;
    std::size_t logBytes_ = 0; // of logs_
};

} // namespace tovi::reporter
