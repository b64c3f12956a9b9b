/*
 * Turns the gateway's bytes into lines and each line into one of three things: a final result (OK
 * or an error) that answers the one outstanding command, a set-up answer gathered into the
 * gateway's features or the joined +CIND text, or an unsolicited report. Each OK during set-up
 * calls advance(), which picks the next step and sends its command through sendCommand(), which
 * also arms a fresh time limit. Once established, commands go through queueCommand() and the
 * waiting deque and are sent one at a time as results come back. fail() and closed() finish the
 * engine; the handlers they call are copied first, because those handlers may destroy the engine.
 */
#include "ToviHandsFree/AtEngine.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace tovi::handsfree {

namespace {

// Hands-free feature bits of AT+BRSF.
constexpr unsigned echoCancelling = 1u << 0;
constexpr unsigned threeWayBit = 1u << 1;
constexpr unsigned codecBit = 1u << 7;
// The gateway's bits in its +BRSF answer.
constexpr unsigned gatewayThreeWayBit = 1u << 0;
constexpr unsigned gatewayCodecBit = 1u << 9;

// CVSD, the one codec we speak.
constexpr int cvsd = 1;

// Bound on the +CIND text joined across lines; pieces that would pass it are dropped and set-up
// carries on with what was joined before.
constexpr std::size_t maxIndicatorText = 4096;
// Quoted names are cut at this length, so a longer name never matches a known indicator and maps
// to nothing.
constexpr std::size_t maxNameLength = 32;

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// The text after `prefix` ("+CIND:"), or nothing when the line does not start with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
    // substr clamps to the line's length, so a line shorter than the prefix just compares unequal.
    if (line.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return trim(line.substr(prefix.size()));
}

// The whole trimmed text must be the number: " 7 " gives 7, but "7x", "+7" or a value beyond int
// give nothing.
std::optional<int> number(std::string_view text) {
    text = trim(text);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Takes `name` by value so it can be lowered in place, letting "CallSetup" and "CALL_SETUP" match
// too.
std::optional<Indicator> indicatorNamed(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "service") {
        return Indicator::service;
    }
    if (name == "call") {
        return Indicator::call;
    }
    if (name == "callsetup" || name == "call_setup") {
        return Indicator::callSetup;
    }
    return std::nullopt;
}

// The indicators of a +CIND=? answer, ("name",(values)),… in the gateway's order, each mapped by its name.
std::vector<std::optional<Indicator>> indicatorList(std::string_view text) {
    std::vector<std::optional<Indicator>> list;
    // Only a list's first quoted string at depth 1 is taken as its name; the rest of it, such as
    // value ranges, is skipped. For ("call",(0,1)),("battchg",(0-5)) the result is [call,
    // nothing]: both lists are named, but only one name is known.
    int depth = 0;
    bool quoted = false;
    bool named = false;
    std::string name;
    for (const char c : text) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
                if (depth == 1 && !named) {
                    list.push_back(indicatorNamed(name));
                    named = true;
                }
            } else if (name.size() < maxNameLength) {
                name.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            name.clear();
        } else if (c == '(') {
            if (depth == 0) {
                named = false;
            }
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
            if (depth == 0 && !named) {
                list.push_back(std::nullopt); // keeps the positions of the named ones right
            }
        }
        // Caps the entries at maxIndicators, so a gateway that lists more cannot make these
        // vectors grow without bound.
        if (list.size() == AtEngine::maxIndicators) {
            break;
        }
    }
    return list;
}

// The values of a +CIND? answer: numbers separated by commas; what is not a number counts as 0.
std::vector<int> valueList(std::string_view text) {
    std::vector<int> values;
    while (!text.empty() && values.size() < AtEngine::maxIndicators) {
        const auto comma = text.find(',');
        values.push_back(number(text.substr(0, comma)).value_or(0));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return values;
}

bool isError(std::string_view line) {
    return line == "ERROR" || line.starts_with("+CME ERROR");
}

} // namespace

AtEngine::AtEngine(dispatch::Queue& queue, HandsFreeFeatures features, Handlers handlers)
    : queue_(queue), features_(features), handlers_(std::move(handlers)) {}

void AtEngine::start() {
    // Only the first call starts set-up; calls made once set-up has begun or the engine has
    // finished do nothing.
    if (step_ != Step::idle) {
        return;
    }
    // Echo cancelling is always offered; with both features on, the command is "AT+BRSF=131" (1 |
    // 2 | 128).
    unsigned ours = echoCancelling;
    if (features_.threeWayCalling) {
        ours |= threeWayBit;
    }
    if (features_.codecNegotiation) {
        ours |= codecBit;
    }
    step_ = Step::features;
    sendCommand("AT+BRSF=" + std::to_string(ours));
}

void AtEngine::receive(std::string_view bytes) {
    for (const char c : bytes) {
        if (step_ == Step::finished) {
            return;
        }
        // A CR LF pair ends a line and then yields an empty one, which is dropped.
        if (c == '\r' || c == '\n') {
            const bool whole = !skippingLine_ && !line_.empty();
            // Moving the buffer out and clearing it leaves line_ empty for the next line, while
            // `line` keeps the text alive for the views that trim() and handleLine() make of it.
            const std::string line = std::move(line_);
            line_.clear();
            skippingLine_ = false;
            if (whole) {
                // The line may finish the engine, and the handler that hears of it may destroy the engine.
                const auto alive = lifetime_.token();
                handleLine(trim(line));
                if (!alive) {
                    return;
                }
            }
        } else if (!skippingLine_) {
            // A line of exactly maxLineLength characters is kept; one more character empties the
            // buffer and skips everything up to the next line end.
            if (line_.size() == maxLineLength) {
                line_.clear();
                skippingLine_ = true;
            } else {
                line_.push_back(c);
            }
        }
    }
}

void AtEngine::closed(int status) {
    if (step_ == Step::finished) {
        return;
    }
    // After set-up the status is passed on as it is, 0 included; during set-up a 0 becomes
    // -ECONNRESET, so `failed` always gets an error.
    if (step_ == Step::established) {
        step_ = Step::finished;
        timeLimit_.reset();
        // Copied so that the function object outlives a handler that destroys the engine, and with
        // it handlers_.
        const auto lost = handlers_.lost;
        lost(status);
        return;
    }
    fail(status != 0 ? status : -ECONNRESET);
}

void AtEngine::answer() {
    if (step_ == Step::established) {
        queueCommand("ATA");
    }
}

void AtEngine::hangUp() {
    if (step_ == Step::established) {
        queueCommand("AT+CHUP");
    }
}

bool AtEngine::requestAudio() {
    if (step_ != Step::established || !codecsNegotiated_) {
        return false;
    }
    queueCommand("AT+BCC");
    return true;
}

void AtEngine::handleLine(std::string_view line) {
    // Needed on top of receive()'s check, since trim() can leave a line of only whitespace empty.
    if (line.empty()) {
        return;
    }
    if (line == "OK" || isError(line)) {
        // A final result with nothing outstanding is ignored, so a late OK after a time-out cannot
        // be taken for the answer to the next command.
        if (outstanding_) {
            handleResult(line == "OK");
        }
        return; // a final result that answers nothing we asked
    }
    if (step_ != Step::established) {
        handleSetUpLine(line);
    }
    // Set-up lines reach this too, so a +CIEV during set-up already updates the values being read.
    handleUnsolicited(line);
}

void AtEngine::handleSetUpLine(std::string_view line) {
    if (step_ == Step::features) {
        if (const auto text = after(line, "+BRSF:")) {
            // A negative or unreadable feature value counts as 0, which offers the gateway
            // nothing.
            gatewayFeatures_ = static_cast<unsigned>(std::max(0, number(*text).value_or(0)));
        }
    } else if (step_ == Step::indicatorNames || step_ == Step::indicatorValues) {
        // Phones split these answers over several lines; the pieces are joined before they are read.
        // Pieces that carry on a +CIND: line start as its list does; other lines are not part of it.
        const auto piece = after(line, "+CIND:");
        // handleLine() has dropped empty lines, so front() always has a character.
        const bool carriesOn = step_ == Step::indicatorNames
                                   ? line.front() == '(' || line.front() == '"'
                                   : std::isdigit(static_cast<unsigned char>(line.front())) != 0;
        if (!piece && !carriesOn) {
            return;
        }
        const auto text = piece.value_or(line);
        if (indicatorText_.size() + text.size() + 1 > maxIndicatorText) {
            return;
        }
        if (text.empty()) {
            return;
        }
        // A value answer split as "+CIND: 1,0" and "0,1" is joined as "1,0,0,1".
        if (step_ == Step::indicatorValues && !indicatorText_.empty() && indicatorText_.back() != ',' &&
            text.front() != ',') {
            indicatorText_.push_back(',');
        }
        indicatorText_.append(text);
        if (step_ == Step::indicatorValues) {
            // Read at once, so that a report that follows an answer's line changes what it said.
            values_ = valueList(indicatorText_);
            // Values not yet seen are -1, which establish() skips; values beyond the known
            // indicators are cut off.
            values_.resize(indicators_.size(), -1);
        }
    }
}

void AtEngine::handleUnsolicited(std::string_view line) {
    if (const auto text = after(line, "+CIEV:")) {
        const auto comma = text->find(',');
        const auto index = number(text->substr(0, comma));
        const auto value = comma == std::string_view::npos ? std::nullopt : number(text->substr(comma + 1));
        // The index is 1-based: "+CIEV: 2,1" sets the second indicator to 1; an index of 0 or
        // below is ignored.
        if (index && value && *index >= 1) {
            report(static_cast<std::size_t>(*index - 1), *value);
        }
    } else if (const auto codec = after(line, "+BCS:"); codec && step_ == Step::established) {
        // The gateway picks the codec for the audio connection it is about to open; we confirm CVSD or
        // tell it again that CVSD is all we have.
        queueCommand(number(*codec) == cvsd ? "AT+BCS=" + std::to_string(cvsd)
                                            : "AT+BAC=" + std::to_string(cvsd),
                     true);
    }
}

void AtEngine::report(std::size_t index, int value) {
    // Before the names are read indicators_ is empty, so reports that come that early are dropped.
    if (index >= indicators_.size()) {
        return;
    }
    // values_ is empty until the value step, so a report can name an indicator that has no stored
    // value yet.
    if (index < values_.size()) {
        values_[index] = value;
    }
    if (indicators_[index] && handlers_.indicator) {
        handlers_.indicator(*indicators_[index], value);
    }
}

void AtEngine::handleResult(bool ok) {
    outstanding_.reset();
    timeLimit_.reset();
    if (step_ == Step::established) {
        sendNextCommand(); // a refused command after set-up changes nothing
        return;
    }
    if (!ok) {
        fail(-EPROTO);
        return;
    }
    advance();
}

// Each case sends the next set-up command; an optional step is taken only when both sides support
// it, otherwise the switch falls through to the step after it.
void AtEngine::advance() {
    switch (step_) {
    case Step::features:
        codecsNegotiated_ = features_.codecNegotiation && (gatewayFeatures_ & gatewayCodecBit) != 0;
        if (codecsNegotiated_) {
            step_ = Step::codecs;
            sendCommand("AT+BAC=" + std::to_string(cvsd));
            return;
        }
        [[fallthrough]];
    case Step::codecs:
        step_ = Step::indicatorNames;
        indicatorText_.clear();
        sendCommand("AT+CIND=?");
        return;
    case Step::indicatorNames:
        indicators_ = indicatorList(indicatorText_);
        indicatorText_.clear();
        step_ = Step::indicatorValues;
        sendCommand("AT+CIND?");
        return;
    case Step::indicatorValues:
        // Pads the values to one per indicator, so establish() can read values_[index] for every
        // index.
        values_.resize(indicators_.size(), -1);
        indicatorText_.clear();
        step_ = Step::reporting;
        sendCommand("AT+CMER=3,0,0,1");
        return;
    case Step::reporting:
        if (features_.threeWayCalling && (gatewayFeatures_ & gatewayThreeWayBit) != 0) {
            step_ = Step::callHolding;
            sendCommand("AT+CHLD=?");
            return;
        }
        [[fallthrough]];
    case Step::callHolding:
        establish();
        return;
    case Step::idle:
    case Step::established:
    case Step::finished:
        return;
    }
}

void AtEngine::establish() {
    step_ = Step::established;
    if (handlers_.established) {
        handlers_.established();
    }
    // What the gateway's indicators were when we looked, so a call in progress is known at once.
    for (std::size_t index = 0; index < indicators_.size() && step_ == Step::established; ++index) {
        if (indicators_[index] && values_[index] >= 0 && handlers_.indicator) {
            handlers_.indicator(*indicators_[index], values_[index]);
        }
    }
    // Sends the first command that was queued while set-up ran.
    sendNextCommand();
}

void AtEngine::fail(int status) {
    step_ = Step::finished;
    timeLimit_.reset();
    outstanding_.reset();
    waiting_.clear();
    // Copied before the call for the same reason as in closed(): `failed` may destroy the engine.
    const auto failed = handlers_.failed;
    failed(status);
}

void AtEngine::sendCommand(std::string command) {
    outstanding_ = command;
    // Assigning the new timer destroys the previous one, so only the newest command's time limit
    // remains.
    timeLimit_ = std::make_unique<dispatch::Timer>(queue_, commandTimeLimit, dispatch::Nanoseconds::zero(),
                                                   dispatch::Nanoseconds::zero(), [this] { timedOut(); });
    command.push_back('\r');
    handlers_.send(command);
}

void AtEngine::queueCommand(std::string command, bool first) {
    // When the queue is full the command is dropped without a word.
    if (waiting_.size() >= maxWaitingCommands) {
        return;
    }
    if (first) {
        waiting_.push_front(std::move(command));
    } else {
        waiting_.push_back(std::move(command));
    }
    if (!outstanding_) {
        sendNextCommand();
    }
}

void AtEngine::sendNextCommand() {
    // Before set-up ends, commands only wait; set-up sends its own through sendCommand().
    if (outstanding_ || waiting_.empty() || step_ != Step::established) {
        return;
    }
    auto command = std::move(waiting_.front());
    waiting_.pop_front();
    sendCommand(std::move(command));
}

void AtEngine::timedOut() {
    // A timer that fires after its command got an answer finds nothing outstanding and does
    // nothing.
    if (!outstanding_) {
        return;
    }
    if (step_ != Step::established) {
        fail(-ETIMEDOUT);
        return;
    }
    outstanding_.reset();
    timeLimit_.reset(); // destroys the timer whose handler runs now: nothing of it is touched after this
    sendNextCommand();
}

} // namespace tovi::handsfree
