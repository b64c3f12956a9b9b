// Tovi Reporter's standard input: lines (cut with the program's own limit) handed to the reporter, whose
// clients here take everything and keep nothing.

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Process/LineSplitter.hpp"
#include "ToviReporter/Reporter.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using namespace tovi;

struct Crash final : reporter::CrashReports {
    void setCollectionEnabled(bool) override {}
    void setUserId(std::optional<std::string>) override {}
    void setCustomValue(std::string, std::string) override {}
    void log(std::string) override {}
    void recordFailure(std::string, std::string, std::vector<reporter::StackFrame>) override {}
    void deleteUnsentReports() override {}
    void sendUnsentReports() override {}
};

struct Usage final : reporter::Analytics {
    void setAnalyticsStorageConsent(reporter::ConsentStatus) override {}
    void setCollectionEnabled(bool) override {}
    void setUserId(std::optional<std::string>) override {}
    void logEvent(std::string, reporter::EventParameters) override {}
    void resetAnalyticsData() override {}
    void sendPendingEvents() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Crash crash;
    Usage usage;
    dispatch::ManualExecutor executor;
    reporter::Reporter reporter(crash, usage, executor.makeQueue("main"), [](int) {});
    // Commands that need consent are reached too: the first line turns collection on.
    reporter.handle(R"({"op":"enable","on":true})");
    process::LineSplitter splitter(reporter::inputLineLimit);
    // As the program reads: a line cut at the limit is skipped.
    for (const auto& line : splitter.feed(std::as_bytes(std::span(data, size)))) {
        if (line.cut) {
            continue;
        }
        reporter.handle(line.text);
        if (reporter::stopsReading(line.text)) {
            break;
        }
    }
    if (auto last = splitter.finish(); last && !last->cut) {
        reporter.handle(last->text);
    }
    reporter.endOfInput();
    return 0;
}
