#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Reporting/Analytics.hpp"
#include "Platform/Reporting/HttpPoster.hpp"
#include "Platform/Reporting/ServiceOptions.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace tovi::reporting {

// The analytics client: events are kept in a batch and posted in the measurement-protocol shape (the app
// instance, the user, the consent, the events with their parameters) when the batch is full or when asked.
// Events are not kept across runs. While collection is off nothing is logged, and turning it off drops what
// waits.
class MeasurementAnalytics final : public Analytics {
public:
    static constexpr std::size_t defaultBatchSize = 25;

    // `instanceFile` keeps the app instance identifier across runs. `worker` runs the uploads, which block;
    // `poster` is used on it alone.
    MeasurementAnalytics(ServiceOptions options, std::filesystem::path instanceFile, dispatch::Queue& worker,
                         HttpPoster& poster, WallClock clock = std::chrono::system_clock::now,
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

    const std::string& instanceId();

    ServiceOptions options_;
    std::filesystem::path instanceFile_;
    dispatch::Queue& worker_;
    HttpPoster& poster_;
    WallClock clock_;
    std::size_t batchSize_;
    bool collecting_ = false;
    ConsentStatus consent_ = ConsentStatus::denied;
    std::optional<std::string> userId_;
    std::optional<std::string> instanceId_;
    std::vector<Pending> pending_;
};

} // namespace tovi::reporting
