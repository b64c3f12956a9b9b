#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovi::reporting {

// The folder where crash reports wait until they are sent: one JSON file per report, named so that name order
// is the order of recording. At most `capacity` reports are kept; a new one pushes out the oldest. Safe to
// use from several threads: every operation is a single file-system step.
class ReportSpool final {
public:
    static constexpr std::size_t defaultCapacity = 64;

    explicit ReportSpool(std::filesystem::path directory, std::size_t capacity = defaultCapacity);

    const std::filesystem::path& directory() const { return directory_; }

    // Creates the folder and its parents, private to the user, when it is missing.
    void create() const;

    // Adds a report written at `time`. A report that cannot be written is lost, but nothing already in the
    // spool is: the oldest reports are dropped only once the new one is in.
    bool add(const std::string& report, std::chrono::system_clock::time_point time);

    // The reports waiting, oldest first.
    std::vector<std::filesystem::path> reports() const;

    void remove(const std::filesystem::path& report) const;
    void removeAll() const;

private:
    std::filesystem::path directory_;
    std::size_t capacity_;
    std::atomic<unsigned> added_{0};
};

} // namespace tovi::reporting
