#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace tovi::camera {

// The bookkeeping of pulling pictures from the sink stream one request at a time: when the next request goes
// out, the token that names it, a replacement for a request that waited too long, and whether an answer is
// for the current request, an older one of the same client, or an earlier client.
//
// A plain value kept on the device's queue; it reads no clock (times are nanoseconds of a monotonic clock,
// differences wrap modulo 2^64).
class SinkPump {
public:
    struct Token {
        std::int64_t generation;
        std::int64_t serial;
        bool operator==(const Token&) const = default;
    };

    static constexpr std::uint64_t lostAfterNanos = 1'000'000'000;

    struct Request {
        Token token;
        bool operator==(const Request&) const = default;
    };
    struct Lost {
        std::uint64_t waitedNanos;
        Token retry;
        bool operator==(const Lost&) const = default;
    };
    struct Wait {
        bool operator==(const Wait&) const = default;
    };
    // What the owner does on a tick: send a request, give up the outstanding one and send its replacement,
    // or nothing.
    using Tick = std::variant<Request, Lost, Wait>;

    enum class Answer { current, superseded, oldClient };

    // A new client was admitted: answers the new generation; any outstanding request is forgotten.
    std::int64_t authorize();
    // The sink stream was started once more: answers the starts in force.
    std::int64_t start();
    // One start ended: answers the starts left (never below 0); at 0 the client and its request are
    // forgotten.
    std::int64_t stop();

    bool isRunning() const { return started_ > 0 && hasClient_; }

    Tick tick(std::uint64_t now);
    Answer answered(Token token);

    std::int64_t started() const { return started_; }
    std::int64_t generation() const { return generation_; }
    bool hasClient() const { return hasClient_; }
    const std::optional<Token>& outstanding() const { return outstanding_; }

    bool operator==(const SinkPump&) const = default;

private:
    Token issue(std::uint64_t now);

    std::int64_t started_ = 0;
    std::int64_t generation_ = 0;
    bool hasClient_ = false;
    std::optional<Token> outstanding_;
    std::uint64_t outstandingSince_ = 0;
    std::int64_t serial_ = 0;
};

} // namespace tovi::camera
