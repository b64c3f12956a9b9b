/*
 * Keeps crash reports as .json files in one directory. Each is written whole by
 * writeFileAtomically, under a name whose sorted order follows record time. reports() lists and
 * sorts the files. add trims the oldest reports beyond capacity only after the new file is
 * written.
 */
#include "Platform/Reporting/ReportSpool.hpp"

#include "Platform/Reporting/Files.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace tovi::reporting {

namespace {

constexpr std::string_view reportSuffix = ".json";

bool isReport(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    // Names starting with a dot, a bare ".json" and anything that is not a regular file are not
    // counted as reports.
    return name.size() > reportSuffix.size() && name.ends_with(reportSuffix) && name.front() != '.' &&
           entry.is_regular_file();
}

} // namespace

ReportSpool::ReportSpool(std::filesystem::path directory, std::size_t capacity)
    : directory_(std::move(directory)), capacity_(capacity) {}

void ReportSpool::create() const {
    std::error_code ignored;
    if (std::filesystem::create_directories(directory_, ignored)) {
        ::chmod(directory_.c_str(), 0700);
    }
}

bool ReportSpool::add(const std::string& report, std::chrono::system_clock::time_point time) {
    // Milliseconds since 1970, then a count within this process, then a random part against other processes.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    char prefix[48];
    // Zero-padding makes names sort as numbers: 42 ms becomes 0000000000000042. The count wraps at
    // 1000000, so order within one millisecond holds only for fewer adds than that.
    std::snprintf(prefix, sizeof prefix, "%016lld-%06u-", static_cast<long long>(milliseconds),
                  added_.fetch_add(1) % 1000000U);
    const auto path = directory_ / (prefix + randomHex(4) + std::string(reportSuffix));
    if (!writeFileAtomically(path, report)) {
        return false;
    }
    auto waiting = reports();
    // With capacity 64 and 66 files after the add, the first two names, the oldest, are removed.
    if (waiting.size() > capacity_) {
        for (std::size_t i = 0; i < waiting.size() - capacity_; ++i) {
            remove(waiting[i]);
        }
    }
    return true;
}

std::vector<std::filesystem::path> ReportSpool::reports() const {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // A missing or unreadable directory ends the loop, which yields an empty or partial list
    // instead of throwing.
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        if (isReport(*it)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void ReportSpool::remove(const std::filesystem::path& report) const {
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
}

void ReportSpool::removeAll() const {
    for (const auto& report : reports()) {
        remove(report);
    }
}

} // namespace tovi::reporting
