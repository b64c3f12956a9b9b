#include "FakeBluez.hpp"

#include <stdexcept>

namespace tovi::testing {

std::string FakeBluez::bluezScript() {
    // String literal concatenation: the path is TOVI_STAND_INS followed by the script name.
    return TOVI_STAND_INS "/fake_bluez.py";
}

std::string FakeBluez::networkManagerScript() {
    return TOVI_STAND_INS "/fake_networkmanager.py";
}

FakeBluez::FakeBluez(const std::string& busAddress, const std::string& script, Name name) {
    Subprocess::Options options;
    options.arguments = {script, busAddress};
    if (name == Name::unowned) {
        options.arguments.push_back("--unowned");
    }
    process_ = std::make_unique<Subprocess>("/usr/bin/python3", options);
    // Returns only once the script has reported "ready"; any events before that are kept in
    // backlog_.
    waitFor("ready");
}

FakeBluez::~FakeBluez() = default;

nlohmann::json FakeBluez::next(std::chrono::seconds limit) {
    auto line = process_->readOutputLine(limit);
    if (!line) {
        // A missing line means the script ended or the limit passed; its stderr is added to the
        // message.
        throw std::runtime_error("the fake bluez ended or said nothing: " + process_->readAllError());
    }
    return nlohmann::json::parse(*line);
}

// Events other than "done", and other than a command error, are kept in order in backlog_ for
// waitFor().
void FakeBluez::command(const nlohmann::json& command, std::chrono::seconds limit) {
    process_->write(command.dump() + "\n");
    for (;;) {
        auto event = next(limit);
        if (event["event"] == "done") {
            return;
        }
        if (event["event"] == "error" && event["what"] == "command") {
            // Only an error with what == "command" counts as a refusal; other errors are kept as
            // ordinary events.
            throw std::runtime_error("the fake bluez refused " + command.dump() + ": " + event.dump());
        }
        backlog_.push_back(std::move(event));
    }
}

// The backlog is searched first, oldest first, so an event that already arrived is not waited for
// again.
nlohmann::json FakeBluez::waitFor(const std::string& name, std::chrono::seconds limit) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if ((*it)["event"] == name) {
            auto event = std::move(*it);
            backlog_.erase(it);
            return event;
        }
    }
    for (;;) {
        auto event = next(limit);
        if (event["event"] == name) {
            return event;
        }
        // "done" markers are dropped here because they only end command().
        if (event["event"] != "done") {
            backlog_.push_back(std::move(event));
        }
    }
}

// Looks only at the backlog and never reads more output.
bool FakeBluez::has(const std::string& name) {
    for (const auto& event : backlog_) {
        if (event["event"] == name) {
            return true;
        }
    }
    return false;
}

void FakeBluez::addAdapter(bool powered) {
    command({{"op", "adapter"}, {"props", {{"Powered", powered}}}});
}

} // namespace tovi::testing
