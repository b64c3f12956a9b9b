#include "ToviHandsFree/Commands.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"

namespace tovi::handsfree {

CommandLine CommandLine::cut(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return {line, {}};
    }
    return {line.substr(0, blank), line.substr(blank + 1)};
}

Commands::Commands(HandsFree& handsFree, PairedDevices& paired, BluetoothAsk& bluetooth, Replies& replies)
    : handsFree_(handsFree), paired_(paired), bluetooth_(bluetooth), replies_(replies) {}

void Commands::run(std::string_view whole) {
    const auto line = files::text::trimmingHorizontalSpace(whole);
    const auto [command, view] = CommandLine::cut(line);
    const std::string argument(view);
    if (command == "check") {
        handsFree_.check(argument);
    } else if (command == "allow-bluetooth") {
        bluetooth_.ask();
    } else if (command == "allow-microphone") {
        // Nothing on this system asks the user for the microphone: it is allowed.
        replies_.say("allowed microphone yes");
    } else if (command == "connect") {
        handsFree_.connect(argument);
    } else if (command == "answer") {
        handsFree_.answer();
    } else if (command == "hangup") {
        handsFree_.hangUp();
    } else if (command == "audio") {
        handsFree_.moveAudio(argument == "mac");
    } else if (command == "mute") {
        handsFree_.setMuted(argument == "on");
    } else if (command == "disconnect") {
        handsFree_.disconnect();
    } else if (command == "bluetooth-list") {
        paired_.list();
    } else if (command == "bluetooth-connect") {
        paired_.connect(argument);
    } else if (command == "bluetooth-disconnect") {
        paired_.disconnect(argument);
    } else {
        replies_.note("Unknown command: " + std::string(line));
    }
}

void Commands::endOfInput(std::function<void()> end) {
    replies_.finish(endOfInputLimit, [this, end = std::move(end)] {
        handsFree_.disconnect();
        end();
    });
}

} // namespace tovi::handsfree
