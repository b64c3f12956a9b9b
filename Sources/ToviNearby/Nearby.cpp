/*
 * Parses command lines and passes them to Central, Peripheral and WifiJoin. Each command runs
 * inside replies_.run, and commands that answer later take an Answer from replies_.owe(). A probe
 * answers once both the Bluetooth states are readable and the Wi-Fi lookup has answered, or after
 * one second at most. Probes share a single lookup. Over-long lines are answered with the refusal
 * their command would give.
 */
#include "ToviNearby/Nearby.hpp"

#include "Platform/Process/Utf8Text.hpp"
#include "ToviNearby/Protocol.hpp"

#include <chrono>
#include <string>

namespace tovi::nearby {

namespace {

using bluetooth::AdapterState;

// The return after the switch covers values outside the listed cases.
std::string_view word(AdapterState state) {
    switch (state) {
    case AdapterState::unknown:
        return "unknown";
    case AdapterState::missing:
        return "missing";
    case AdapterState::off:
        return "off";
    case AdapterState::on:
        return "on";
    case AdapterState::notAllowed:
        return "not-allowed";
    }
    return "unknown";
}

// An id as a reply may echo it: as it came when it is text, else left out.
std::string echoable(std::string_view id) {
    // A non-text id echoes as empty: "send" then answers "sent  no", with two spaces.
    return process::isText(id) ? std::string(id) : std::string();
}

// Both base64 and UTF-8 must pass; either failure gives nullopt, which "join" answers with
// bad-request.
std::optional<std::string> utf8Text(std::string_view word) {
    auto bytes = fromBase64(word);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!process::isUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// Shared between the Wi-Fi waiting list and the one-second timer; whichever finishes it first sets
// answered, and the other then returns early.
struct Nearby::Probe {
    Answer answer;
    bool bluetoothKnown;      // the managers' states may be read now
    std::optional<bool> wifi; // the look's answer, once it came
    bool answered = false;
};

Nearby::Nearby(dispatch::Queue& mainQueue, Central& central, Peripheral& peripheral, WifiJoin& wifi,
               WifiLookup lookForWifi, ReplyOrder& replies)
    : mainQueue_(mainQueue), central_(central), peripheral_(peripheral), wifi_(wifi),
      lookForWifi_(std::move(lookForWifi)), replies_(replies), output_(replies.output()) {}

void Nearby::run(std::string_view line) {
    replies_.run([&] { carryOut(line); });
}

void Nearby::runLong(std::string_view start) {
    replies_.run([&] { refuseLong(start); });
}

void Nearby::refuseLong(std::string_view start) {
    // The line goes on past its start: its last word there may be cut short.
    auto all = words(start);
    // For example, "send ab" may be cut mid-word, so "ab" is dropped; with only "send" left, the
    // line is noted as an unknown command. "send x1 " ends on a space, keeps x1 and answers "sent
    // x1 no".
    if (!start.empty() && start.back() != ' ' && !all.empty()) {
        all.pop_back();
    }
    const std::string_view command = all.empty() ? std::string_view() : all[0];
    const std::string id = all.size() > 1 ? echoable(all[1]) : std::string();
    if (command == "send" && all.size() > 1) {
        output_.say("sent " + id + " no");
    } else if (command == "join" && all.size() > 1) {
        output_.say("joined " + id + " no bad-request");
    } else if (command == "advertise") {
        output_.say("advertising no");
    } else {
        output_.note("Unknown command: " + process::quotedInput(start, 64));
    }
}

void Nearby::carryOut(std::string_view line) {
    const auto all = words(process::trimmed(line));
    const std::string_view command = all.empty() ? std::string_view() : all[0];
    const std::string_view argument = all.size() > 1 ? all[1] : std::string_view();
    // The id of a "send" or "join", as its reply may echo it.
    const bool idIsText = process::isText(argument);
    const std::string id = echoable(argument);

    if (command == "probe") {
        probe();
    } else if (command == "allow-bluetooth") {
        central_.ask(replies_.owe());
    } else if (command == "advertise") {
        peripheral_.advertise(argument, replies_.owe());
    } else if (command == "scan") {
        // Any argument other than "on", including none, stops scanning.
        central_.scan(argument == "on");
    } else if (command == "send") {
        // Needs exactly "send id peer data" with a text id; the bytes are the base64 of the fourth
        // word.
        auto bytes = all.size() == 4 && idIsText ? fromBase64(all[3]) : std::nullopt;
        if (!bytes) {
            output_.say("sent " + id + " no");
            return;
        }
        central_.send(id, std::string(all[2]), std::move(*bytes));
    } else if (command == "join") {
        // Needs exactly "join id name password", with name and password each base64 of UTF-8 text.
        auto name = all.size() == 4 ? utf8Text(all[2]) : std::nullopt;
        auto password = all.size() == 4 ? utf8Text(all[3]) : std::nullopt;
        if (!name || !password || !idIsText) {
            output_.say("joined " + id + " no bad-request");
            return;
        }
        wifi_.join(id, *name, *password);
    } else if (command == "leave") {
        wifi_.leave();
    } else {
        output_.note("Unknown command: " + process::quotedInput(command));
    }
}

void Nearby::probe() {
    central_.start();
    peripheral_.start();
    const auto* central = central_.manager();
    auto probe = std::make_shared<Probe>(
        Probe{replies_.owe(), central && central->state() != AdapterState::unknown, std::nullopt});
    waitingForWifi_.push_back(probe);
    // While a lookup is running, later probes join waitingForWifi_ and get the same answer instead
    // of starting another lookup.
    if (!looking_) {
        looking_ = true;
        lookForWifi_([this](bool present) { wifiLooked(present); });
    }
    // A state update meanwhile doesn't hasten an answer that waits for it: it reads the states as they are
    // then.
    mainQueue_.asyncAfter(std::chrono::seconds(1), [this, probe] {
        // After the second, Bluetooth counts as known and late is true, so the probe is answered
        // even without its own Wi-Fi answer.
        probe->bluetoothKnown = true;
        finish(*probe, true);
    });
}

void Nearby::wifiLooked(bool present) {
    looking_ = false;
    lastWifi_ = present;
    // The list is emptied first. With late false, a probe whose Bluetooth isn't known yet stays
    // unanswered until its timer.
    for (const auto& probe : std::exchange(waitingForWifi_, {})) {
        probe->wifi = present;
        finish(*probe, false);
    }
}

void Nearby::finish(Probe& probe, bool late) {
    // Answers once: from wifiLooked when Bluetooth is known and Wi-Fi has answered, or from the
    // timer whatever Wi-Fi says.
    if (probe.answered || !probe.bluetoothKnown || (!probe.wifi && !late)) {
        return;
    }
    probe.answered = true;
    const auto* central = central_.manager();
    const auto* peripheral = peripheral_.manager();
    const auto ability = [](AdapterState state) -> std::string_view {
        // Off, not-allowed and unknown all give "unknown"; only a missing adapter is a firm "no".
        return state == AdapterState::on ? "yes" : state == AdapterState::missing ? "no" : "unknown";
    };
    const std::string_view bluetooth = central ? word(central->state()) : "unknown";
    const std::string_view scan = central ? ability(central->state()) : "unknown";
    // "yes" once the peripheral side is powered and can serve and advertise, and "no" when the adapter can't
    // advertise at all; otherwise what scanning says.
    const AdapterState advertising = peripheral ? peripheral->state() : AdapterState::unknown;
    const std::string_view advertise = advertising == AdapterState::on        ? "yes"
                                       : advertising == AdapterState::missing ? "no"
                                                                              : scan;
    // Uses the probe's own lookup answer, else the last one seen, else no Wi-Fi.
    const bool wifi = probe.wifi.value_or(lastWifi_.value_or(false));
    probe.answer("probe bluetooth=" + std::string(bluetooth) + " advertise=" + std::string(advertise) +
                 " scan=" + std::string(scan) + " join=" + (wifi ? "yes" : "no"));
}

} // namespace tovi::nearby
