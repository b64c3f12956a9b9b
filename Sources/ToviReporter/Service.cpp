/*
 * Builds both clients from one set of options, with analytics in subfolders of the spool, and
 * creates the spool folder; the workers and posters are declared first, so they exist before the
 * clients are built.
 */
#include "ToviReporter/Service.hpp"

namespace tovi::reporter {

Service::Service(const ServiceOptions& options)
    : crashReports_(options, crashWorker_, crashPoster_),
      analytics_(options, options.spool / "analytics-instance", options.spool / "analytics", analyticsWorker_,
                 analyticsPoster_) {
    ReportSpool(options.spool).create();
}

} // namespace tovi::reporter
