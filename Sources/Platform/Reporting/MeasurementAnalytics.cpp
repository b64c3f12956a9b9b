/*
 * Queues analytics events in memory together with the user id and consent in force when each was
 * logged. On a full batch or an explicit send, each run of consecutive events sharing both becomes
 * one JSON request, posted on the worker queue. The app instance id is read from instanceFile_ on
 * first use. It is made and written there when the file is missing or malformed.
 * resetAnalyticsData forgets the id and deletes the file. Collection starts off and consent starts
 * denied until they are set.
 */
#include "Platform/Reporting/MeasurementAnalytics.hpp"

#include "Platform/Reporting/Files.hpp"
#include "Platform/Reporting/JsonText.hpp"

#include <algorithm>
#include <cctype>

namespace tovi::reporting {

namespace {

constexpr std::size_t instanceIdBytes = 16;

bool isInstanceId(const std::string& text) {
    // Exactly 32 hex digits (16 bytes) are accepted. Any other file content is replaced with a
    // fresh id.
    return text.size() == instanceIdBytes * 2 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace

MeasurementAnalytics::MeasurementAnalytics(ServiceOptions options, std::filesystem::path instanceFile,
                                           dispatch::Queue& worker, HttpPoster& poster, WallClock clock,
                                           std::size_t batchSize)
    : options_(std::move(options)), instanceFile_(std::move(instanceFile)), worker_(worker), poster_(poster),
      clock_(std::move(clock)), batchSize_(std::max<std::size_t>(batchSize, 1)) {}

void MeasurementAnalytics::setAnalyticsStorageConsent(ConsentStatus status) {
    consent_ = status;
}

void MeasurementAnalytics::setCollectionEnabled(bool enabled) {
    collecting_ = enabled;
    if (!enabled) {
        pending_.clear();
    }
}

void MeasurementAnalytics::setUserId(std::optional<std::string> userId) {
    userId_ = std::move(userId);
}

void MeasurementAnalytics::logEvent(std::string name, EventParameters parameters) {
    if (!collecting_) {
        return;
    }
    nlohmann::json params = nlohmann::json::object();
    for (auto& [key, value] : parameters) {
        // Each alternative is moved out of `parameters`, which this function took by value.
        std::visit([&params, &key](auto& v) { params[key] = std::move(v); }, value);
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count();
    // User and consent are captured now, so changing them later does not relabel events that are
    // already waiting.
    pending_.push_back(Pending{
        {{"name", std::move(name)}, {"params", std::move(params)}, {"timestamp_micros", micros}},
        userId_,
        consent_,
    });
    if (pending_.size() >= batchSize_) {
        sendPendingEvents();
    }
}

void MeasurementAnalytics::resetAnalyticsData() {
    pending_.clear();
    instanceId_.reset();
    std::error_code ignored;
    std::filesystem::remove(instanceFile_, ignored);
}

void MeasurementAnalytics::sendPendingEvents() {
    if (pending_.empty()) {
        return;
    }
    const auto url = options_.url(path);
    if (!url) {
        pending_.clear(); // there is nowhere to send them
        return;
    }
    // A request speaks for one user under one consent, so each run of events logged under the same ones
    // becomes a request of its own.
    for (auto first = pending_.begin(); first != pending_.end();) {
        // The runs are consecutive, not grouped by key. Events under (A, granted), (A, granted),
        // (B, granted), (A, granted) make three requests.
        const auto last = std::find_if(first, pending_.end(), [first](const Pending& event) {
            return event.userId != first->userId || event.consent != first->consent;
        });
        nlohmann::json body = {
            {"app_instance_id", instanceId()},
            {"consent",
             {{"analytics_storage", first->consent == ConsentStatus::granted ? "granted" : "denied"}}},
            {"events", nlohmann::json::array()},
        };
        if (first->userId) {
            body["user_id"] = *first->userId;
        }
        options_.addIdentifiers(body);
        for (auto event = first; event != last; ++event) {
            body["events"].push_back(std::move(event->event));
        }
        // Events are not kept for a later try: an answer other than 2xx loses the batch.
        worker_.async([&poster = poster_, request = HttpRequest{*url, options_.headers(), jsonText(body)}] {
            poster.post(request);
        });
        first = last;
    }
    // The events were moved into the request bodies above, so the vector is cleared only after all
    // requests are queued.
    pending_.clear();
}

const std::string& MeasurementAnalytics::instanceId() {
    if (!instanceId_) {
        if (auto stored = readFile(instanceFile_); stored && isInstanceId(*stored)) {
            instanceId_ = std::move(*stored);
        } else {
            instanceId_ = randomHex(instanceIdBytes);
            std::error_code ignored;
            std::filesystem::create_directories(instanceFile_.parent_path(), ignored);
            // A failed write is ignored: the id still serves this run, and the next run makes a
            // new one.
            writeFileAtomically(instanceFile_, *instanceId_);
        }
    }
    return *instanceId_;
}

} // namespace tovi::reporting
