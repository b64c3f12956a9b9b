#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::camera {

// The record of the identity steps run on a process that wants to feed the camera: each step's name and
// outcome in order, whether any step confirmed the process, and the summary the extension logs. A plain
// value; the steps themselves are run by the extension.
class HelperCheck {
public:
    class Outcome {
    public:
        static Outcome passed() { return Outcome(std::nullopt); }
        static Outcome failed(std::string reason) { return Outcome(std::move(reason)); }

        bool isPassed() const { return !reason_; }
        // The failure's reason; empty for a pass.
        const std::string& reason() const;

        bool operator==(const Outcome&) const = default;

    private:
        explicit Outcome(std::optional<std::string> reason) : reason_(std::move(reason)) {}
        std::optional<std::string> reason_;
    };

    struct Step {
        std::string name;
        Outcome outcome;
        bool operator==(const Step&) const = default;
    };

    // Appends a step; answers whether it passed.
    bool record(std::string name, Outcome outcome);

    const std::vector<Step>& steps() const { return steps_; }
    bool passed() const;
    // "passed by " and the first passed step's name, or "not confirmed: " and every step's reason.
    std::string summary() const;

    // Whether the identifier a client reports names the helper: the helper's identifier itself, or the
    // team's identifier, a full stop and the helper's identifier.
    static bool sameSigningID(std::optional<std::string_view> reported, std::string_view helper,
                              std::optional<std::string_view> team);

    bool operator==(const HelperCheck&) const = default;

private:
    std::vector<Step> steps_;
};

} // namespace tovi::camera
