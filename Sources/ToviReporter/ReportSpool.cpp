/*
 * Keeps each report as a JSON file whose name begins with a zero-padded millisecond time, so
 * sorted names give recording order. Adding a report writes it first and then trims the folder,
 * newest first, to the bounds on reports, items and bytes. Item counts are read back from file
 * names, and reads are capped at the byte bound. File-system errors come back as error codes
 * rather than exceptions, so a file that vanishes midway is skipped.
 */
#include "ToviReporter/ReportSpool.hpp"

#include "ToviReporter/Files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sys/stat.h>

namespace tovi::reporter {

namespace {

constexpr std::string_view reportSuffix = ".json";
// A report of more than one item says how many at the end of its name: "…-n25.json".
constexpr std::string_view itemsMark = "-n";

// A name that is only the suffix or that begins with a dot is not counted, and neither is anything
// that is not a regular file.
bool isReport(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return name.size() > reportSuffix.size() && name.ends_with(reportSuffix) && name.front() != '.' &&
           entry.is_regular_file();
}

// The last "-n" mark counts, so "…-a1b2c3d4-n25.json" gives 25. A name with no mark, or with
// digits that are absent, longer than nine or followed by anything else (such as "-n25x"), counts
// as 1. "-n0" gives 0.
std::size_t itemsOf(const std::filesystem::path& report) {
    const std::string file = report.filename().string();
    std::string_view name = file;
    name.remove_suffix(reportSuffix.size());
    const auto mark = name.rfind(itemsMark);
    if (mark == std::string_view::npos) {
        return 1;
    }
    const std::string_view digits = name.substr(mark + itemsMark.size());
    std::size_t items = 0;
    // Nine digits at most, so that names written by another program cannot overflow a sum of them.
    if (digits.empty() || digits.size() > 9 ||
        std::from_chars(digits.data(), digits.data() + digits.size(), items).ptr !=
            digits.data() + digits.size()) {
        return 1;
    }
    return items;
}

} // namespace

ReportSpool::ReportSpool(std::filesystem::path directory) : ReportSpool(std::move(directory), Bounds{}) {}

ReportSpool::ReportSpool(std::filesystem::path directory, Bounds bounds)
    : directory_(std::move(directory)), bounds_(bounds) {}

void ReportSpool::create() const {
    std::error_code ignored;
    if (std::filesystem::create_directories(directory_, ignored)) {
        ::chmod(directory_.c_str(), 0700);
    }
}

bool ReportSpool::add(const std::string& report, std::chrono::system_clock::time_point time,
                      std::size_t items, bool durable) {
    // Milliseconds since 1970, then a count within this process, then a random part against other processes.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "%016lld-%06u-", static_cast<long long>(milliseconds),
                  added_.fetch_add(1) % 1000000U);
    std::string name = prefix + randomHex(4);
    if (items != 1) {
        name += std::string(itemsMark) + std::to_string(items);
    }
    const auto path = directory_ / (name + std::string(reportSuffix));
    if (!writeFileAtomically(path, report, durable)) {
        return false;
    }
    // Newest first: keep reports while they fit; the first that does not, and every older one, goes.
    auto waiting = reports();
    std::size_t keptReports = 0;
    std::size_t keptItems = 0;
    std::uintmax_t keptBytes = 0;
    bool full = false;
    bool kept = false;
    // Worked example with bounds.reports = 2 and waiting A < B < C, where C is new: C and B are
    // kept, and A meets keptReports == 2 and is removed. Once `full` is set it stays set, so every
    // older report goes too, even a small one. The subtractions cannot underflow because the kept
    // sums never exceed the bounds.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        std::error_code error;
        const std::uintmax_t bytes = std::filesystem::file_size(*it, error);
        if (error) {
            continue; // sent and removed meanwhile
        }
        const std::size_t reportItems = itemsOf(*it);
        full = full || keptReports == bounds_.reports || reportItems > bounds_.items - keptItems ||
               bytes > bounds_.bytes - keptBytes;
        if (full) {
            remove(*it);
            continue;
        }
        ++keptReports;
        keptItems += reportItems;
        keptBytes += bytes;
        // The result is true only if the new file survived the trim. A report that alone exceeds
        // the byte or item bound is removed straight away, and add answers false.
        kept = kept || *it == path;
    }
    return kept;
}

std::vector<std::filesystem::path> ReportSpool::reports() const {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        if (isReport(*it)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> ReportSpool::read(const std::filesystem::path& report) const {
    auto text = readFile(report, bounds_.bytes);
    if (!text) {
        std::error_code ignored;
        // readFile reads at most bounds_.bytes, so a failed read of a file that still exists means
        // it is oversized or unreadable, and it is removed.
        if (std::filesystem::exists(report, ignored)) {
            remove(report); // too large to be one of ours
        }
    }
    return text;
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

} // namespace tovi::reporter
