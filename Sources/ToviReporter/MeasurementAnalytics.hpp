#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviReporter/Analytics.hpp"
#include "ToviReporter/HttpPoster.hpp"
#include "ToviReporter/ReportSpool.hpp"
#include "ToviReporter/ServiceOptions.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace tovi::reporter {

// The analytics client: events are kept in a batch and posted in the measurement-protocol shape (the app
// instance, the user, the consent, the events with their parameters) when the batch is full or when asked.
// A batch goes into the spool before it is posted and leaves it once the collector took it (or refused it for
// good); after an answer that asks for a later try it is posted again after a pause that doubles with each
// failure, and what is still unsent when the process ends is posted by the next run that collects. A batch
// whose answer was lost after the collector stored it is therefore posted twice. The spool keeps the newest
// `unsentBounds`. While collection is off nothing is logged, and turning it off, or a reset, drops what
// waits, spooled batches included.
class MeasurementAnalytics final : public Analytics {
public:
    static constexpr std::size_t defaultBatchSize = 25;
    static constexpr ReportSpool::Bounds unsentBounds{10'000, 10'000, 8 << 20};
    static constexpr dispatch::Nanoseconds firstPause = std::chrono::seconds(1);
    static constexpr dispatch::Nanoseconds longestPause = std::chrono::minutes(5);

    // `instanceFile` keeps the app instance identifier across runs; unsent batches wait in the folder
    // `unsent`. `worker` runs the uploads, which block, and times the pauses; `poster` is used on it alone.
    MeasurementAnalytics(ServiceOptions options, std::filesystem::path instanceFile,
                         std::filesystem::path unsent, dispatch::Queue& worker, HttpPoster& poster,
                         WallClock clock = std::chrono::system_clock::now,
                         std::size_t batchSize = defaultBatchSize);

    void setAnalyticsStorageConsent(ConsentStatus status) override;
    void setCollectionEnabled(bool enabled) override;
    void setUserId(std::optional<std::string> userId) override;
    void logEvent(std::string name, EventParameters parameters) override;
    void resetAnalyticsData() override;
    void sendPendingEvents() override;

    static constexpr std::string_view path = "events";

private:
    // An event with the user and the consent it was logged under.
    struct Pending {
        nlohmann::json event;
        std::optional<std::string> userId;
        ConsentStatus consent;
    };

    struct Uploads;

    const std::string& instanceId();
    void upload();

    ServiceOptions options_;
    std::filesystem::path instanceFile_;
    WallClock clock_;
    // Shared with the uploads queued on the worker.
    std::shared_ptr<Uploads> uploads_;
    std::size_t batchSize_;
    bool collecting_ = false;
    ConsentStatus consent_ = ConsentStatus::denied;
    std::optional<std::string> userId_;
    std::optional<std::string> instanceId_;
    std::vector<Pending> pending_;
};

} // namespace tovi::reporter
