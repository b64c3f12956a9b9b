#pragma once

#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Timer.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::handsfree {

// The three call indicators of the audio gateway that the program reports; the others (signal, roaming,
// battery, held calls) are read but not reported.
enum class Indicator { service, call, callSetup };

// What we offer the gateway beyond the basics. Codecs are negotiated with CVSD as the only codec, so the
// call audio stays 8 kHz 16-bit whichever way the link is set up.
struct HandsFreeFeatures {
    bool codecNegotiation = true;
    bool threeWayCalling = true;
};

// The hands-free side of the AT command dialogue with an audio gateway (the phone) on an RFCOMM link: the
// service-level connection (AT+BRSF, AT+BAC, AT+CIND=?, AT+CIND?, AT+CMER, AT+CHLD=?), the gateway's
// indicator reports (+CIEV), answering (ATA), ending (AT+CHUP) and asking for the call audio (AT+BCC,
// AT+BCS). Bytes come in through receive() and go out through the `send` handler; nothing here touches a
// descriptor, so the dialogue can be driven byte by byte.
//
// One command is outstanding at a time, each with a time limit. During set-up, an ERROR, a time-out or the
// link closing ends the engine with `failed`; after it, a command that fails or times out is dropped and the
// next one is sent. What the gateway sends is bounded: a line longer than maxLineLength is dropped whole,
// and at most maxIndicators indicators are kept.
//
// Runs on `queue` (its time-outs too): every call comes from there. After `failed` or `lost` the engine is
// finished and ignores everything; those two handlers may destroy the engine, which touches nothing after
// calling them.
class AtEngine final {
public:
    struct Handlers {
        // Bytes for the gateway, in order.
        std::function<void(std::string_view bytes)> send;
        // Once, when the service-level connection is up.
        std::function<void()> established;
        // At most once, before `established`: set-up failed. A negative errno: -EPROTO for an ERROR answer,
        // -ETIMEDOUT for a time-out, -ECONNRESET for a link that closed without an error of its own.
        std::function<void(int status)> failed;
        // At most once, after `established`: the link has ended (0 at its orderly end, else a negative
        // errno).
        std::function<void(int status)> lost;
        // An indicator's value: the gateway's values as set-up read them (once, right after `established`),
        // and each report of a change.
        std::function<void(Indicator indicator, int value)> indicator;
    };

    static constexpr std::chrono::seconds commandTimeLimit{5};
    static constexpr std::size_t maxLineLength = 1024;
    static constexpr std::size_t maxIndicators = 32;
    // Commands waiting behind the outstanding one; more are dropped.
    static constexpr std::size_t maxWaitingCommands = 16;

    AtEngine(dispatch::Queue& queue, HandsFreeFeatures features, Handlers handlers);
    AtEngine(const AtEngine&) = delete;
    AtEngine& operator=(const AtEngine&) = delete;

    // Starts the service-level connection (sends AT+BRSF).
    void start();
    // Bytes from the gateway, in any pieces.
    void receive(std::string_view bytes);
    // The link has closed: 0 at its end, else a negative errno.
    void closed(int status);

    // After `established`; ignored before.
    void answer();
    void hangUp();
    // Asks the gateway to open the call audio (AT+BCC) when codecs were negotiated and answers true; false
    // when the hands-free side has to open the audio connection itself.
    bool requestAudio();

    bool isEstablished() const { return step_ == Step::established; }
    bool codecsNegotiated() const { return codecsNegotiated_; }

private:
    enum class Step {
        idle,
        features,
        codecs,
        indicatorNames,
        indicatorValues,
        reporting,
        callHolding,
        established,
        finished
    };

    void handleLine(std::string_view line);
    void handleSetUpLine(std::string_view line);
    void handleResult(bool ok);
    void handleUnsolicited(std::string_view line);
    void advance();
    void establish();
    void fail(int status);
    void sendCommand(std::string command);
    void queueCommand(std::string command, bool first = false);
    void sendNextCommand();
    void timedOut();
    void report(std::size_t index, int value);

    dispatch::Queue& queue_;
    HandsFreeFeatures features_;
    Handlers handlers_;
    Step step_ = Step::idle;
    std::string line_;
    bool skippingLine_ = false;
    unsigned gatewayFeatures_ = 0;
    bool codecsNegotiated_ = false;
    std::string indicatorText_;
    std::vector<std::optional<Indicator>> indicators_;
    std::vector<int> values_;
    std::optional<std::string> outstanding_;
    std::deque<std::string> waiting_;
    std::unique_ptr<dispatch::Timer> timeLimit_;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::handsfree
