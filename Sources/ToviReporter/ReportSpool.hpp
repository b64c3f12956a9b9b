#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovi::reporter {

// The folder where reports wait until they are sent: one JSON file per report, named so that name order is
// the order of recording. A report may stand for several items (a batch of analytics events holds several
// events); the spool keeps at most `bounds` of reports, items and bytes, and a new report pushes out the
// oldest. Safe to use from several threads: every operation is a single file-system step. Another program
// may write into the folder, so nothing read from it is trusted beyond those bounds.
class ReportSpool final {
public:
    static constexpr std::size_t defaultCapacity = 64;

    struct Bounds {
        std::size_t reports = defaultCapacity;
        std::size_t items = std::numeric_limits<std::size_t>::max();
        std::uintmax_t bytes = std::numeric_limits<std::uintmax_t>::max();
    };

    explicit ReportSpool(std::filesystem::path directory);
    ReportSpool(std::filesystem::path directory, Bounds bounds);

    const std::filesystem::path& directory() const { return directory_; }

    // Creates the folder and its parents, private to the user, when it is missing.
    void create() const;

    // Adds a report of `items` items written at `time`; unless `durable`, it is not forced onto the disk
    // (a power cut may lose it). A report that cannot be written is lost, but nothing already in the spool
    // is: the oldest reports are dropped only once the new one is in. Answers whether the report is kept.
    bool add(const std::string& report, std::chrono::system_clock::time_point time, std::size_t items = 1,
             bool durable = true);

    // The reports waiting, oldest first.
    std::vector<std::filesystem::path> reports() const;

    // A waiting report's text; nothing when it is gone or larger than the spool may hold (it is then
    // removed).
    std::optional<std::string> read(const std::filesystem::path& report) const;

    void remove(const std::filesystem::path& report) const;
    void removeAll() const;

private:
    std::filesystem::path directory_;
    Bounds bounds_;
    std::atomic<unsigned> added_{0};
};

} // namespace tovi::reporter
