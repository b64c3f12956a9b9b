/*
 * Keeps analytics events in memory and, when a batch is full or on request, turns them into JSON
 * bodies grouped by user and consent. The bodies are written to a disk spool, and the spool is
 * posted on a worker queue. The front object owns the pending events, the consent, the user and
 * the cached instance identifier. Uploads is held through a shared_ptr, so work queued on the
 * worker and its pause timers keep it alive on their own. sendPendingEvents fills the spool and
 * then schedules a round; a round walks the spool and stops at the first answer that asks for a
 * later try.
 */
#include "ToviReporter/MeasurementAnalytics.hpp"

#include "ToviReporter/Files.hpp"
#include "ToviReporter/JsonText.hpp"

#include <algorithm>
#include <cctype>

namespace tovi::reporter {

namespace {

constexpr std::size_t instanceIdBytes = 16;

// Only exactly 32 hex digits count as a stored identifier, upper case included. A truncated or
// edited file is replaced with a fresh one.
bool isInstanceId(const std::string& text) {
    return text.size() == instanceIdBytes * 2 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace

// The posting of spooled batches, oldest first. Everything but the spool, which is safe from any thread, is
// touched on the worker only.
struct MeasurementAnalytics::Uploads {
    Uploads(std::filesystem::path unsent, dispatch::Queue& on, HttpPoster& by, std::optional<std::string> to,
            std::vector<std::pair<std::string, std::string>> with)
        : spool(std::move(unsent), unsentBounds), worker(on), poster(by), url(std::move(to)),
          headers(std::move(with)) {}

    ReportSpool spool;
    dispatch::Queue& worker;
    HttpPoster& poster;
    std::optional<std::string> url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pausing = false;
    dispatch::Nanoseconds pause = firstPause;

    // Posts every spooled batch unless a pause runs; an answer that asks for a later try starts one.
    static void round(const std::shared_ptr<Uploads>& self) {
        // The pausing flag keeps a second round from starting while a timer is due: a batch
        // spooled during a pause waits for that timer. Without a URL, nothing posts and spooled
        // batches stay where they are.
        if (self->pausing || !self->url) {
            return;
        }
        for (const auto& batch : self->spool.reports()) {
            auto body = self->spool.read(batch);
            if (!body) {
                continue; // sent, dropped or too large
            }
            if (deliveryOf(self->poster.post(HttpRequest{*self->url, self->headers, std::move(*body)})) ==
                Delivery::retryLater) {
                self->pausing = true;
                // Capturing self keeps Uploads alive until the timer fires.
                self->worker.asyncAfter(self->pause, [self] {
                    self->pausing = false;
                    round(self);
                });
                // The waits run 1 s, 2 s, 4 s and so on to 256 s, then stay at 300 s.
                self->pause = std::min(self->pause * 2, longestPause);
                return;
            }
            // Both delivered and rejected batches leave the spool here; only a retryLater answer
            // stops the walk. Each success resets the pause to its first value.
            self->pause = firstPause;
            self->spool.remove(batch);
        }
    }
};

MeasurementAnalytics::MeasurementAnalytics(ServiceOptions options, std::filesystem::path instanceFile,
                                           std::filesystem::path unsent, dispatch::Queue& worker,
                                           HttpPoster& poster, WallClock clock, std::size_t batchSize)
    : options_(std::move(options)), instanceFile_(std::move(instanceFile)), clock_(std::move(clock)),
      uploads_(std::make_shared<Uploads>(std::move(unsent), worker, poster, options_.url(path),
                                         options_.headers())),
      batchSize_(std::max<std::size_t>(batchSize, 1)) {}

void MeasurementAnalytics::upload() {
    // The lambda holds its own copy of the shared_ptr, so the round may outlive this object.
    uploads_->worker.async([uploads = uploads_] { Uploads::round(uploads); });
}

void MeasurementAnalytics::setAnalyticsStorageConsent(ConsentStatus status) {
    consent_ = status;
}

void MeasurementAnalytics::setCollectionEnabled(bool enabled) {
    collecting_ = enabled;
    if (enabled) {
        upload(); // what an earlier run left
    } else {
        pending_.clear();
        uploads_->spool.removeAll();
    }
}

void MeasurementAnalytics::setUserId(std::optional<std::string> userId) {
    userId_ = std::move(userId);
}

void MeasurementAnalytics::logEvent(std::string name, EventParameters parameters) {
    // Events logged while collection is off are dropped, not queued for later.
    if (!collecting_) {
        return;
    }
    nlohmann::json params = nlohmann::json::object();
    for (auto& [key, value] : parameters) {
        // visit moves either the string or the integer into the JSON object under its key.
        std::visit([&params, &name = key](auto& v) { params[name] = std::move(v); }, value);
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count();
    pending_.push_back(Pending{
        {{"name", std::move(name)}, {"params", std::move(params)}, {"timestamp_micros", micros}},
        userId_,
        consent_,
    });
    // With a batch size of 25, the 25th pending event triggers the send.
    if (pending_.size() >= batchSize_) {
        sendPendingEvents();
    }
}

void MeasurementAnalytics::resetAnalyticsData() {
    pending_.clear();
    uploads_->spool.removeAll();
    // Forgetting the cached identifier and deleting its file makes the next body use a freshly
    // generated instance identifier.
    instanceId_.reset();
    std::error_code ignored;
    std::filesystem::remove(instanceFile_, ignored);
}

void MeasurementAnalytics::sendPendingEvents() {
    if (pending_.empty()) {
        return;
    }
    if (!uploads_->url) {
        pending_.clear(); // there is nowhere to send them
        return;
    }
    uploads_->spool.create();
    const auto time = clock_();
    // A request speaks for one user under one consent, so each run of events logged under the same ones
    // becomes a request of its own.
    for (auto first = pending_.begin(); first != pending_.end();) {
        // Only adjacent events merge: events under users A, A, B, A give three bodies, [A,A], [B]
        // and [A].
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
        // Not forced onto the disk: a power cut may cost a batch, but no batch costs a disk flush.
        uploads_->spool.add(jsonText(body), time, static_cast<std::size_t>(last - first), false);
        first = last;
    }
    pending_.clear();
    // The pending events are cleared first, then one round is queued for everything now in the
    // spool.
    upload();
}

const std::string& MeasurementAnalytics::instanceId() {
    if (!instanceId_) {
        // Once an identifier is cached, the file is not read again in this run.
        if (auto stored = readFile(instanceFile_); stored && isInstanceId(*stored)) {
            instanceId_ = std::move(*stored);
        } else {
            instanceId_ = randomHex(instanceIdBytes);
            std::error_code ignored;
            std::filesystem::create_directories(instanceFile_.parent_path(), ignored);
            // A failed write is ignored: the identifier still serves this run, and the next run
            // generates another one.
            writeFileAtomically(instanceFile_, *instanceId_);
        }
    }
    return *instanceId_;
}

} // namespace tovi::reporter
