#include "ToviHandsFree/Commands.hpp"

#include "Platform/Process/Utf8Text.hpp"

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

void Commands::run(std::string_view line) {
    carryOut(line, false);
}

void Commands::runCut(std::string_view start) {
    carryOut(start, true);
}

// A cut line is answered as its command answers an argument that names nothing: no phone has a name that
// long, no device such an address, and commands that ignore their argument run as usual. What is no command
// is noted with its start.
void Commands::carryOut(std::string_view whole, bool cut) {
    const auto line = process::trimmed(whole);
    const auto [command, view] = CommandLine::cut(line);
    const auto name = cut ? std::nullopt : std::optional<std::string>(view);
    if (command == "check") {
        handsFree_.check(name);
    } else if (command == "allow-bluetooth") {
        bluetooth_.ask();
    } else if (command == "allow-microphone") {
        // Nothing on this system asks the user for the microphone: it is allowed.
        replies_.say("allowed microphone yes");
    } else if (command == "connect") {
        handsFree_.connect(name);
    } else if (command == "answer") {
        handsFree_.answer();
    } else if (command == "hangup") {
        handsFree_.hangUp();
    } else if (command == "audio") {
        handsFree_.moveAudio(view == "mac");
    } else if (command == "mute") {
        handsFree_.setMuted(view == "on");
    } else if (command == "disconnect") {
        handsFree_.disconnect();
    } else if (command == "bluetooth-list") {
        paired_.list();
    } else if (command == "bluetooth-connect" || command == "bluetooth-disconnect") {
        if (cut || !process::isText(view)) {
            // No paired device has such an address, and the reply can't echo it.
            replies_.say("bluetooth-result  no");
        } else if (command == "bluetooth-connect") {
            paired_.connect(std::string(view));
        } else {
            paired_.disconnect(std::string(view));
        }
    } else {
        replies_.note("Unknown command: " +
                      (cut ? process::quotedInput(line, shownOfCutLine) : process::quotedInput(line)));
    }
}

void Commands::endOfInput(std::function<void()> end) {
    replies_.finish(endOfInputLimit, [this, end = std::move(end)] {
        handsFree_.disconnect();
        end();
    });
}

} // namespace tovi::handsfree
