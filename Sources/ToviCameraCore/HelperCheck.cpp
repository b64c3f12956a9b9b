/*
 * Records identity steps in order and answers whether any passed and how to log the result. reason
 * hands out a reference valid beyond the call, a function-local static for a pass. sameSigningID
 * compares a reported signing identifier with the helper's.
 */
#include "ToviCameraCore/HelperCheck.hpp"

#include <algorithm>

namespace tovi::camera {

const std::string& HelperCheck::Outcome::reason() const {
    static const std::string none;
    return reason_ ? *reason_ : none;
}

bool HelperCheck::record(std::string name, Outcome outcome) {
    const bool passed = outcome.isPassed();
    // The outcome is moved into the step, so whether it passed is read first.
    steps_.push_back(Step{std::move(name), std::move(outcome)});
    return passed;
}

bool HelperCheck::passed() const {
    // True when any step passed; false with no steps.
    return std::any_of(steps_.begin(), steps_.end(),
                       [](const Step& step) { return step.outcome.isPassed(); });
}

std::string HelperCheck::summary() const {
    for (const Step& step : steps_) {
        if (step.outcome.isPassed()) {
            return "passed by " + step.name;
        }
    }
    if (steps_.empty()) {
        return "not confirmed: nothing to check";
    }
    std::string reasons;
    // Reached only when no step passed, so every step adds its name and reason, joined with "; ".
    for (const Step& step : steps_) {
        if (!reasons.empty()) {
            reasons += "; ";
        }
        reasons += step.name;
        if (!step.outcome.isPassed()) {
            reasons += " " + step.outcome.reason();
        }
    }
    return "not confirmed: " + reasons;
}

bool HelperCheck::sameSigningID(std::optional<std::string_view> reported, std::string_view helper,
                                std::optional<std::string_view> team) {
    if (!reported) {
        return false;
    }
    if (*reported == helper) {
        return true;
    }
    // With team "T1" and helper "h", only "T1.h" matches besides "h" itself: size 4 is 2 + 1 + 1,
    // then prefix, full stop and suffix. Without a team only the exact identifier matches.
    return team && reported->size() == team->size() + 1 + helper.size() && reported->starts_with(*team) &&
           (*reported)[team->size()] == '.' && reported->ends_with(helper);
}

} // namespace tovi::camera
