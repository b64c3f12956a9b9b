/*
 * Parses each input line as a JSON object that has a string "op" and maps it onto the crash-report
 * and analytics clients. `enabled_` gates events, screens and failures, and `saidBye_` decides at
 * end of input whether an unexpected end is recorded. The "key", "log", "user" and "reset"
 * commands act whether or not collection is enabled.
 */
#include "ToviReporter/Reporter.hpp"

#include "Platform/Json/JsonInput.hpp"
#include "ToviReporter/Fields.hpp"

#include <nlohmann/json.hpp>

namespace tovi::reporter {

namespace {

using nlohmann::json;

// Matched as raw text, so a line written as "op": "bye" with a space does not stop the reader,
// although handle still parses it and sets saidBye_.
constexpr std::string_view byeText = R"("op":"bye")";

} // namespace

bool stopsReading(std::string_view line) {
    return line.find(byeText) != std::string_view::npos;
}

Reporter::Reporter(CrashReports& crashReports, Analytics& analytics, dispatch::Queue& main,
                   std::function<void(int)> end)
    : crashReports_(crashReports), analytics_(analytics), main_(main), end_(std::move(end)) {}

void Reporter::handle(std::string_view line) {
    // Nesting is bounded before anything is built; a byte that is not UTF-8 becomes U+FFFD, so that one bad
    // byte in a failure's text costs that byte, not the report.
    const json command = tovi::json::readJson(
        line, tovi::json::InputRules{.nestingLimit = 64,
                                     .invalidUtf8Replacement = tovi::json::replacementCharacter});
    if (command.is_discarded() || !command.is_object()) {
        return;
    }
    const auto op = stringField(command, "op");
    if (!op) {
        return;
    }

    if (*op == "enable") {
        const auto on = command.find("on");
        // Only a JSON true enables collection. A missing "on", "on":1 or "on":"true" all disable
        // it.
        enabled_ = on != command.end() && on->is_boolean() && on->get<bool>();
        crashReports_.setCollectionEnabled(enabled_);
        analytics_.setAnalyticsStorageConsent(enabled_ ? ConsentStatus::granted : ConsentStatus::denied);
        analytics_.setCollectionEnabled(enabled_);
        // Turning collection off also deletes unsent crash reports. Analytics data is only reset
        // by "reset".
        if (!enabled_) {
            crashReports_.deleteUnsentReports();
        }
    } else if (*op == "user") {
        const auto id = stringField(command, "id");
        // When stringField yields nothing, the user id is cleared in both clients.
        crashReports_.setUserId(id);
        analytics_.setUserId(id);
    } else if (*op == "key") {
        auto name = stringField(command, "name");
        auto value = stringField(command, "value");
        if (name && value) {
            crashReports_.setCustomValue(std::move(*name), std::move(*value));
        }
    } else if (*op == "log") {
        if (auto text = stringField(command, "line")) {
            crashReports_.log(std::move(*text));
        }
    } else if (*op == "event") {
        auto name = stringField(command, "name");
        if (enabled_ && name) {
            analytics_.logEvent(std::move(*name), eventParameters(command));
        }
    } else if (*op == "screen") {
        auto name = stringField(command, "name");
        if (enabled_ && name) {
            analytics_.logEvent("screen_view", {{"screen_name", std::move(*name)}, {"screen_class", "Tovi"}});
        }
    } else if (*op == "failure") {
        if (!enabled_) {
            return;
        }
        // Example: name "IOError" with keys {"where":"Parser.load"} gives the reason
        // "Parser.load". Without "where" the reason is the name, and without a name it is
        // "Failure". The keys stay set as custom values for later failures too.
        const auto keys = stringsField(command, "keys").value_or(std::map<std::string, std::string>{});
        std::string name = stringField(command, "name").value_or("Failure");
        const auto where = keys.find("where");
        std::string reason = where != keys.end() ? where->second : name;
        for (const auto& [key, value] : keys) {
            crashReports_.setCustomValue(key, value);
        }
        crashReports_.recordFailure(std::move(name), std::move(reason), stackFrames(command));
    } else if (*op == "reset") {
        crashReports_.setUserId(std::nullopt);
        analytics_.setUserId(std::nullopt);
        crashReports_.deleteUnsentReports();
        analytics_.resetAnalyticsData();
    } else if (*op == "bye") {
        saidBye_ = true;
    }
}

void Reporter::endOfInput() {
    if (enabled_) {
        if (!saidBye_) {
            // This is recorded before sending, so it goes out in the same round.
            crashReports_.recordFailure("JvmExitedUnexpectedly", "Tovi ended without quitting", {});
        }
        crashReports_.sendUnsentReports();
    }
    // Events wait in their batch until here at the latest.
    analytics_.sendPendingEvents();
    // The callback is copied into the task, which runs on the main queue after exitDelay so that
    // uploads on the workers can finish.
    main_.asyncAfter(exitDelay, [end = end_] { end(0); });
}

} // namespace tovi::reporter
