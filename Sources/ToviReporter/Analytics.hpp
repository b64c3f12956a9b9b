#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tovi::reporter {

using EventParameter = std::variant<std::string, std::int64_t>;
using EventParameters = std::map<std::string, EventParameter>;

enum class ConsentStatus { granted, denied };

// The analytics client of the reporting service. Called on one queue only; no call reports a result.
class Analytics {
public:
    virtual ~Analytics() = default;

    virtual void setAnalyticsStorageConsent(ConsentStatus status) = 0;
    virtual void setCollectionEnabled(bool enabled) = 0;
    // Absent clears the user identifier.
    virtual void setUserId(std::optional<std::string> userId) = 0;
    virtual void logEvent(std::string name, EventParameters parameters) = 0;
    virtual void resetAnalyticsData() = 0;
    // Sends the events logged so far without waiting for their batch to fill.
    virtual void sendPendingEvents() = 0;
};

} // namespace tovi::reporter
