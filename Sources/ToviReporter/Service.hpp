#pragma once

#include "Platform/Dispatch/SerialQueue.hpp"
#include "ToviReporter/CurlPoster.hpp"
#include "ToviReporter/MeasurementAnalytics.hpp"
#include "ToviReporter/ServiceOptions.hpp"
#include "ToviReporter/SpoolCrashReports.hpp"

namespace tovi::reporter {

// The reporting service configured from its options: the two clients, each uploading over HTTP on a worker
// thread of its own so that one's slow collector never holds up the other. The spool folder is created here.
class Service final {
public:
    explicit Service(const ServiceOptions& options);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    CrashReports& crashReports() { return crashReports_; }
    Analytics& analytics() { return analytics_; }

private:
    CurlPoster crashPoster_;
    CurlPoster analyticsPoster_;
    dispatch::SerialQueue crashWorker_{"now.zentorvik.reporter.crash-reports"};
    dispatch::SerialQueue analyticsWorker_{"now.zentorvik.reporter.analytics"};
    SpoolCrashReports crashReports_;
    MeasurementAnalytics analytics_;
};

} // namespace tovi::reporter
