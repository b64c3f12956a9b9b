/*
 * Keeps the user id, custom keys and a bounded log in memory. recordFailure takes a snapshot of
 * them, together with the time, name, reason and stack frames, and adds it to the spool as one
 * JSON report. sendUnsentReports posts the spooled reports on the worker in name order and removes
 * each one that is delivered. The spool is held through a shared_ptr, so queued uploads keep it
 * alive.
 */
#include "ToviReporter/SpoolCrashReports.hpp"

#include "ToviReporter/Files.hpp"
#include "ToviReporter/JsonText.hpp"

#include <nlohmann/json.hpp>

namespace tovi::reporter {

SpoolCrashReports::SpoolCrashReports(ServiceOptions options, dispatch::Queue& worker, HttpPoster& poster,
                                     WallClock clock)
    : options_(std::move(options)), worker_(worker), poster_(poster), clock_(std::move(clock)),
      spool_(std::make_shared<ReportSpool>(options_.spool)) {}

void SpoolCrashReports::setCollectionEnabled(bool enabled) {
    collecting_ = enabled;
}

void SpoolCrashReports::setUserId(std::optional<std::string> userId) {
    userId_ = std::move(userId);
}

namespace {

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() > limit) {
        std::size_t end = limit;
        // Backs up over continuation bytes (10xxxxxx). Example: "aéb" is 61 C3 A9 62; with limit
        // 2, text[2] is A9, so end becomes 1 and the result is "a".
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        text.resize(end);
    }
    return text;
}

} // namespace

void SpoolCrashReports::setCustomValue(std::string key, std::string value) {
    key = cut(std::move(key), customTextLimit);
    value = cut(std::move(value), customTextLimit);
    // A key that is already kept is always updated, even at capacity. Only new keys beyond
    // customKeyCapacity are dropped.
    if (const auto known = keys_.find(key); known != keys_.end()) {
        known->second = std::move(value);
    } else if (keys_.size() < customKeyCapacity) {
        keys_.emplace(std::move(key), std::move(value));
    }
}

void SpoolCrashReports::log(std::string line) {
    // The line is cut first, so that it alone fits. The loop below then drops the oldest lines
    // until both bounds hold, and it never removes the new line.
    line = cut(std::move(line), logByteCapacity);
    logBytes_ += line.size();
    logs_.push_back(std::move(line));
    while (logs_.size() > logCapacity || logBytes_ > logByteCapacity) {
        logBytes_ -= logs_.front().size();
        logs_.pop_front();
    }
}

void SpoolCrashReports::recordFailure(std::string name, std::string reason, std::vector<StackFrame> frames) {
    // Keys, logs and the user id are still gathered while collection is off; only the report is
    // skipped.
    if (!collecting_) {
        return;
    }
    const auto time = clock_();
    nlohmann::json report = {
        {"report_id", randomHex(16)},
        {"time", isoTime(time)},
        {"name", std::move(name)},
        {"reason", std::move(reason)},
        {"frames", nlohmann::json::array()},
        {"custom_keys", keys_},
        {"logs", logs_},
    };
    for (auto& frame : frames) {
        report["frames"].push_back(
            {{"symbol", std::move(frame.symbol)}, {"file", std::move(frame.file)}, {"line", frame.line}});
    }
    if (userId_) {
        report["user_id"] = *userId_;
    }
    options_.addIdentifiers(report);
    // Created again in case the folder was removed since construction.
    spool_->create();
    spool_->add(jsonText(report), time);
}

void SpoolCrashReports::deleteUnsentReports() {
    spool_->removeAll();
}

void SpoolCrashReports::sendUnsentReports() {
    const auto url = options_.url(path);
    if (!collecting_ || !url) {
        return;
    }
    // The spool and the URL are captured so the task does not depend on this object's members; the
    // poster is captured by reference and used only on this worker.
    worker_.async([spool = spool_, &poster = poster_, url = *url, headers = options_.headers()] {
        for (const auto& report : spool->reports()) {
            // No size limit is passed here, unlike ReportSpool::read.
            auto body = readFile(report);
            if (!body) {
                continue; // deleted meanwhile
            }
            const Delivery delivery = deliveryOf(poster.post(HttpRequest{url, headers, std::move(*body)}));
            // Any outcome other than retryLater removes the report, so it is not posted again.
            if (delivery == Delivery::retryLater) {
                return; // the collector is unwell; the rest wait for the next round as well
            }
            spool->remove(report);
        }
    });
}

} // namespace tovi::reporter
