/*
 * Tests the hands-free AT engine by driving it from an in-process scripted gateway over a local
 * socket pair. Link owns the engine, the gateway, a manual executor and a log of the engine's
 * callbacks as text, so each test reads as "gateway answers, then these events". Parameterized
 * suites cover whole set-up dialogues, read whole or a byte at a time, and each set-up failure
 * (error reply, silence or close) at each set-up command. Single tests cover late answers,
 * indicator reports, queued call commands, codec connection and the bounds on line length and
 * indicator count.
 */
#include "ToviHandsFree/AtEngine.hpp"

#include "HandsFree/GatewayEnd.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Process/Descriptor.hpp"

#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::handsfree {
namespace {

using dispatch::ManualExecutor;
using ::testing::ElementsAre;
using testing::GatewayEnd;
using ::testing::IsEmpty;

// Turns an indicator report into the event text the tests compare against, e.g. (callSetup, 2)
// gives "callsetup 2"; a value outside the three handled cases yields an empty string.
std::string describe(Indicator indicator, int value) {
    switch (indicator) {
    case Indicator::service:
        return "service " + std::to_string(value);
    case Indicator::call:
        return "call " + std::to_string(value);
    case Indicator::callSetup:
        return "callsetup " + std::to_string(value);
    }
    return {};
}

// The engine on one end of a socketpair and a scripted gateway on the other. Everything runs on the test's
// thread: the engine writes its commands into the socket, the gateway reads them and answers, and pump()
// hands what the gateway wrote to the engine, whole or a byte at a time.
class Link {
public:
    // The handlers capture this, so a Link must stay where it was built for as long as the engine
    // lives.
    explicit Link(HandsFreeFeatures features = {}, bool byteByByte = false) : byteByByte_(byteByByte) {
        int ends[2];
        // Both ends are stream sockets, so the gateway's replies can arrive split or joined in any
        // way and the engine must reassemble lines itself.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ours_ = ends[0];
        gateway = std::make_unique<GatewayEnd>(ends[1]);
        engine = std::make_unique<AtEngine>(
            executor.makeQueue("main"), features,
            AtEngine::Handlers{
                [this](std::string_view bytes) { process::writeAll(ours_, std::as_bytes(std::span(bytes))); },
                [this] { events.push_back("established"); },
                [this](int status) { events.push_back("failed " + std::to_string(status)); },
                [this](int status) { events.push_back("lost " + std::to_string(status)); },
                [this](Indicator indicator, int value) { events.push_back(describe(indicator, value)); },
            });
    }
    // Only our end is closed here; the executor is declared before the engine, so the engine is
    // destroyed first, while the queue it was given still exists.
    ~Link() { ::close(ours_); }

    // The gateway answers; the engine reads what it wrote.
    void answer(std::string_view bytes) {
        // Nothing reaches the engine until pump() runs, so an answer and everything it triggers
        // finish before this returns.
        gateway->write(bytes);
        pump();
    }

    void pump() {
        char buffer[8192];
        for (;;) {
            // MSG_DONTWAIT makes a drained socket return -1 instead of blocking the only thread;
            // in byte-by-byte mode each engine->receive gets a single byte, so every line is cut
            // at every possible place.
            const ssize_t got = ::recv(ours_, buffer, byteByByte_ ? 1 : sizeof buffer, MSG_DONTWAIT);
            // Zero means the gateway closed its end; the engine is told with status 0 and reading
            // stops.
            if (got == 0) {
                engine->closed(0);
                return;
            }
            if (got < 0) {
                return;
            }
            // Ready tasks run after each chunk, so any command the engine queues in response is
            // written before the next chunk is read.
            engine->receive(std::string_view(buffer, static_cast<std::size_t>(got)));
            executor.runReady();
        }
    }

    // Start, and the gateway's part up to (not including) the answer to `last`; all of it for "".
    void runUpTo(std::string_view last) {
        engine->start();
        // The default set-up order; the gateway must ask these commands in exactly this order, and
        // each EXPECT_EQ checks the command the engine actually sent.
        const std::vector<std::pair<std::string, std::string>> script = {
            {"AT+BRSF=131", GatewayEnd::features},     {"AT+BAC=1", "\r\nOK\r\n"},
            {"AT+CIND=?", GatewayEnd::indicatorNames}, {"AT+CIND?", GatewayEnd::indicatorValues},
            {"AT+CMER=3,0,0,1", "\r\nOK\r\n"},         {"AT+CHLD=?", "\r\n+CHLD: (0,1,2,3)\r\n\r\nOK\r\n"},
        };
        for (const auto& [command, reply] : script) {
            EXPECT_EQ(gateway->command(), command);
            // The command `last` has been read but left unanswered, so a test can reply to it in
            // its own way; "" matches no command, so every step is answered.
            if (command == last) {
                return;
            }
            answer(reply);
        }
    }

    // Clearing the log after set-up means tests that call this see only the events that their own
    // steps cause.
    void establish() {
        runUpTo("");
        ASSERT_TRUE(engine->isEstablished());
        events.clear();
    }

    ManualExecutor executor;
    std::unique_ptr<GatewayEnd> gateway;
    std::unique_ptr<AtEngine> engine;
    std::vector<std::string> events;

private:
    int ours_ = -1;
    bool byteByByte_;
};

// One step of a gateway's script: the command it expects and what it answers.
struct Exchange {
    std::string command;
    std::string answer;
};

// A whole set-up conversation with the features we offer; an exchange whose command is empty
// delivers an answer without expecting a new command first, as with a late OK.
struct Dialogue {
    std::string name;
    HandsFreeFeatures features;
    std::vector<Exchange> exchanges;
    std::vector<std::string> events; // after the last answer
};

const std::string ok = "\r\nOK\r\n";

// In IndicatorsReorderedAndOldName the gateway lists "call_setup" and "Call" in other places, and
// the events follow its order: callsetup 2, call 1, service 0. In
// UnsolicitedLinesAndLateOkBetweenAnswers, RING and +VGS are skipped, and the +CIEV that arrives
// before the late OK is reported at once as "call 0", ahead of "established".
std::vector<Dialogue> dialogues() {
    return {
        {"BothNegotiateCodecsAndThreeWayCalling",
         {},
         {{"AT+BRSF=131", GatewayEnd::features},
          {"AT+BAC=1", ok},
          {"AT+CIND=?", GatewayEnd::indicatorNames},
          {"AT+CIND?", GatewayEnd::indicatorValues},
          {"AT+CMER=3,0,0,1", ok},
          {"AT+CHLD=?", "\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n" + ok}},
         {"established", "service 1", "call 0", "callsetup 0"}},
        {"GatewayWithoutCodecsOrThreeWay",
         {},
         {{"AT+BRSF=131", "\r\n+BRSF: 0\r\n" + ok},
          {"AT+CIND=?", GatewayEnd::indicatorNames},
          {"AT+CIND?", GatewayEnd::indicatorValues},
          {"AT+CMER=3,0,0,1", ok}},
         {"established", "service 1", "call 0", "callsetup 0"}},
        {"WeOfferNeither",
         {false, false},
         {{"AT+BRSF=1", GatewayEnd::features},
          {"AT+CIND=?", GatewayEnd::indicatorNames},
          {"AT+CIND?", GatewayEnd::indicatorValues},
          {"AT+CMER=3,0,0,1", ok}},
         {"established", "service 1", "call 0", "callsetup 0"}},
        {"FeaturesAnsweredWithOnlyOk",
         {},
         {{"AT+BRSF=131", ok},
          {"AT+CIND=?", GatewayEnd::indicatorNames},
          {"AT+CIND?", GatewayEnd::indicatorValues},
          {"AT+CMER=3,0,0,1", ok}},
         {"established", "service 1", "call 0", "callsetup 0"}},
        {"IndicatorsReorderedAndOldName",
         {false, false},
         {{"AT+BRSF=1", ok},
          {"AT+CIND=?",
           "\r\n+CIND: (\"battchg\",(0-5)),(\"call_setup\",(0-3)),(\"Call\",(0,1)),(\"signal\",(0-5)),"
           "(\"service\",(0,1))\r\n" +
               ok},
          {"AT+CIND?", "\r\n+CIND: 5,2,1,3,0\r\n" + ok},
          {"AT+CMER=3,0,0,1", ok}},
         {"established", "callsetup 2", "call 1", "service 0"}},
        {"IndicatorsSplitOverLines",
         {false, false},
         {{"AT+BRSF=1", ok},
          {"AT+CIND=?", "\r\n+CIND: (\"signal\",(0-5)),(\"service\",(0,1)),\r\n+CIND: (\"call\",(0,1))\r\n"
                        "(\"callsetup\",(0-3))\r\n" +
                            ok},
          {"AT+CIND?", "\r\n+CIND: 3,1,\r\n0,2\r\n" + ok},
          {"AT+CMER=3,0,0,1", ok}},
         {"established", "service 1", "call 0", "callsetup 2"}},
        {"UnsolicitedLinesAndLateOkBetweenAnswers",
         {false, false},
         {{"AT+BRSF=1", "\r\nRING\r\n\r\n+BRSF: 0\r\n\r\n+VGS: 7\r\n"},
          {"", ok},
          {"AT+CIND=?", GatewayEnd::indicatorNames},
          {"AT+CIND?", "\r\n+CIND: 0,1,0,0,4,0,3\r\n\r\n+CIEV: 2,0\r\n"},
          {"", ok},
          {"AT+CMER=3,0,0,1", ok}},
         {"call 0", "established", "service 0", "call 0", "callsetup 0"}},
    };
}

class AtDialogueTest : public ::testing::TestWithParam<std::tuple<Dialogue, bool>> {};

TEST_P(AtDialogueTest, EstablishesAfterTheLastAnswer) {
    // Each dialogue runs twice, once delivered whole and once a byte at a time.
    const auto& [dialogue, byteByByte] = GetParam();
    Link link(dialogue.features, byteByByte);
    link.engine->start();
    for (const auto& exchange : dialogue.exchanges) {
        if (!exchange.command.empty()) {
            EXPECT_EQ(link.gateway->command(), exchange.command);
        }
        // Set-up must not count as done before the final answer has been read, whatever it
        // contains.
        EXPECT_FALSE(link.engine->isEstablished());
        link.answer(exchange.answer);
    }
    EXPECT_EQ(link.events, dialogue.events);
    EXPECT_TRUE(link.engine->isEstablished());
    // Once set-up is done the engine must not send any further command on its own.
    EXPECT_FALSE(link.gateway->hasCommand());
}

INSTANTIATE_TEST_SUITE_P(Dialogues, AtDialogueTest,
                         ::testing::Combine(::testing::ValuesIn(dialogues()), ::testing::Bool()),
                         [](const auto& param) {
                             // Names come out as, e.g., "WeOfferNeitherByteByByte" or
                             // "WeOfferNeitherWhole".
                             return std::get<0>(param.param).name +
                                    (std::get<1>(param.param) ? "ByteByByte" : "Whole");
                         });

// What ends set-up at each of its commands, and the status it gives.
struct Failure {
    std::string name;
    std::string answer; // empty: silence until the time limit, "EOF": the gateway closes its end
    int status;
};

// Every failure kind is crossed with every set-up command, so each command is tested for ERROR,
// +CME ERROR, silence and a close.
class AtSetUpFailureTest : public ::testing::TestWithParam<std::tuple<std::string, Failure>> {};

TEST_P(AtSetUpFailureTest, FailsOnceAndSendsNothingMore) {
    const auto& [at, failure] = GetParam();
    Link link;
    link.runUpTo(at);
    // A close reaches the engine as closed(0), yet the failure reported is -ECONNRESET, because
    // the connection ended during set-up.
    if (failure.answer == "EOF") {
        link.gateway->close();
        link.pump();
    } else if (failure.answer.empty()) {
        // One millisecond short of the limit nothing may be reported yet; the last millisecond
        // must then produce the timeout.
        link.executor.advance(AtEngine::commandTimeLimit - std::chrono::milliseconds(1));
        EXPECT_THAT(link.events, IsEmpty());
        link.executor.advance(std::chrono::milliseconds(1));
    } else {
        link.answer(failure.answer);
    }
    EXPECT_THAT(link.events, ElementsAre("failed " + std::to_string(failure.status)));

    // Nothing of the dialogue goes on: no command, no late answer or report taken, no second failure.
    if (failure.answer != "EOF") {
        // Feeds what a working gateway might still send, then waits well past any time limit;
        // after a close the socket cannot be written to, so that case skips this check.
        link.answer(ok + "\r\n+CIEV: 2,1\r\n" + ok);
        link.executor.advance(std::chrono::seconds(60));
        EXPECT_FALSE(link.gateway->hasCommand());
    }
    EXPECT_FALSE(link.engine->isEstablished());
    EXPECT_THAT(link.events, ElementsAre("failed " + std::to_string(failure.status)));
}

INSTANTIATE_TEST_SUITE_P(Failures, AtSetUpFailureTest,
                         ::testing::Combine(::testing::Values("AT+BRSF=131", "AT+BAC=1", "AT+CIND=?",
                                                              "AT+CIND?", "AT+CMER=3,0,0,1", "AT+CHLD=?"),
                                            ::testing::Values(Failure{"Error", "\r\nERROR\r\n", -EPROTO},
                                                              Failure{"CmeError", "\r\n+CME ERROR: 3\r\n",
                                                                      -EPROTO},
                                                              Failure{"Silence", "", -ETIMEDOUT},
                                                              Failure{"Close", "EOF", -ECONNRESET})),
                         [](const auto& param) {
                             // gtest names accept only letters, digits and underscores, so '='
                             // becomes 'E', '?' becomes 'Q' and '+' and ',' are dropped:
                             // "AT+CIND=?" gives "ATCINDEQ".
                             std::string at;
                             for (const char c : std::get<0>(param.param)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     at.push_back(c);
                                 } else if (c == '=' || c == '?') {
                                     at.push_back(c == '=' ? 'E' : 'Q');
                                 }
                             }
                             return at + std::get<1>(param.param).name;
                         });

TEST(AtEngineTest, OkThatComesLateButInTimeCarriesSetUpOn) {
    Link link;
    link.runUpTo("AT+CIND=?");
    // The answer is split at byte 40, so the first piece alone is not a complete reply; only the
    // second piece, arriving 1 ms before the limit, completes it.
    link.answer(std::string(GatewayEnd::indicatorNames).substr(0, 40));
    link.executor.advance(AtEngine::commandTimeLimit - std::chrono::milliseconds(1));
    link.answer(std::string(GatewayEnd::indicatorNames).substr(40));
    EXPECT_EQ(link.gateway->command(), "AT+CIND?");
    link.executor.advance(std::chrono::seconds(1)); // the first command's limit no longer counts
    EXPECT_THAT(link.events, IsEmpty());
}

// The gateway's standard indicator list puts service, call and callsetup at places 1, 2 and 3, as
// the expected events show.
TEST(AtEngineTest, ReportsTheThreeCallIndicatorsInEveryStateOnceTheirPlacesAreKnown) {
    Link link;
    link.runUpTo("AT+CIND=?");
    // Before AT+CIND=? has been answered there is no way to map place 2 to an indicator, so no
    // event may appear for this line.
    link.answer("\r\n+CIEV: 2,1\r\n"); // the places are not known yet
    link.answer(GatewayEnd::indicatorNames);
    EXPECT_EQ(link.gateway->command(), "AT+CIND?");
    link.answer("\r\n+CIEV: 3,1\r\n");
    link.answer(GatewayEnd::indicatorValues);
    EXPECT_EQ(link.gateway->command(), "AT+CMER=3,0,0,1");
    link.answer("\r\n+CIEV: 1,0\r\n" + ok);
    EXPECT_EQ(link.gateway->command(), "AT+CHLD=?");
    link.answer("\r\n+CHLD: (0,1,2,3)\r\n" + ok);
    // Only places 1 to 3 with a number value produce events; the line with no space after the
    // colon still counts, while places 5, 7, 9 and 0, the non-numeric place and the line without a
    // value are all dropped.
    link.answer("\r\n+CIEV: 3,2\r\n+CIEV: 2,1\r\n+CIEV:3,0\r\n+CIEV: 5,3\r\n+CIEV: 7,1\r\n+CIEV: 9,1\r\n"
                "+CIEV: 0,1\r\n+CIEV: x,1\r\n+CIEV: 2\r\n+CIEV: 1,0\r\n");
    // Because of the earlier "+CIEV: 1,0", the report made at set-up gives "service 0": the values
    // reported are the current ones, not those from the CIND? answer.
    EXPECT_THAT(link.events, ElementsAre("callsetup 1", "service 0", "established", "service 0", "call 0",
                                         "callsetup 0", "callsetup 2", "call 1", "callsetup 0", "service 0"));
    // The engine reports the close as "lost" rather than "failed" because set-up has finished, and
    // it reports nothing after that.
    link.gateway->close();
    link.pump();
    link.answer("\r\n+CIEV: 2,0\r\n");
    EXPECT_EQ(link.events.back(), "lost 0");
}

// Commands sent after set-up are queued: the next one goes out only when the current one is
// answered, refused or times out, and none of these outcomes ends the link.
TEST(AtEngineTest, CallCommandsReachTheGatewayOneAtATime) {
    Link link;
    link.establish();
    link.engine->answer();
    link.engine->hangUp();
    EXPECT_EQ(link.gateway->command(), "ATA");
    EXPECT_FALSE(link.gateway->hasCommand()); // AT+CHUP waits for ATA's answer
    link.answer("\r\n+CIEV: 2,1\r\n" + ok);
    EXPECT_EQ(link.gateway->command(), "AT+CHUP");
    link.answer("\r\nERROR\r\n"); // refused after set-up: dropped, the link stays
    link.engine->answer();
    EXPECT_EQ(link.gateway->command(), "ATA");
    link.executor.advance(AtEngine::commandTimeLimit); // no answer: dropped, the next goes out
    link.engine->hangUp();
    EXPECT_EQ(link.gateway->command(), "AT+CHUP");
    EXPECT_THAT(link.events, ElementsAre("call 1"));
    EXPECT_TRUE(link.engine->isEstablished());
}

// AT+BCC asks the gateway to choose a codec; the engine confirms codec 1 with AT+BCS, but answers
// codec 2, which it never offered, by sending its AT+BAC list again.
TEST(AtEngineTest, AudioIsAskedForWithCodecConnectionWhenNegotiated) {
    Link link;
    link.establish();
    EXPECT_TRUE(link.engine->codecsNegotiated());
    EXPECT_TRUE(link.engine->requestAudio());
    EXPECT_EQ(link.gateway->command(), "AT+BCC");
    link.answer(ok + "\r\n+BCS: 1\r\n");
    EXPECT_EQ(link.gateway->command(), "AT+BCS=1");
    link.answer(ok + "\r\n+BCS: 2\r\n"); // a codec we never offered: offer ours again
    EXPECT_EQ(link.gateway->command(), "AT+BAC=1");
    link.answer(ok);
    EXPECT_FALSE(link.gateway->hasCommand());
}

TEST(AtEngineTest, WithoutCodecNegotiationTheHandsFreeSideOpensTheAudio) {
    Link link({false, false});
    link.engine->start();
    // Because we offer neither feature, AT+BAC and AT+CHLD=? are skipped even though the gateway's
    // features answer is the full one.
    for (const auto& [command, answer] : std::vector<Exchange>{{"AT+BRSF=1", GatewayEnd::features},
                                                               {"AT+CIND=?", GatewayEnd::indicatorNames},
                                                               {"AT+CIND?", GatewayEnd::indicatorValues},
                                                               {"AT+CMER=3,0,0,1", ok}}) {
        EXPECT_EQ(link.gateway->command(), command);
        link.answer(answer);
    }
    ASSERT_TRUE(link.engine->isEstablished());
    EXPECT_FALSE(link.engine->codecsNegotiated());
    EXPECT_FALSE(link.engine->requestAudio());
    EXPECT_FALSE(link.gateway->hasCommand());
}

// AT+CIND? has been sent and not answered, so set-up is still running and these calls must neither
// queue nor send anything.
TEST(AtEngineTest, CommandsBeforeSetUpIsDoneAreIgnored) {
    Link link;
    link.runUpTo("AT+CIND?");
    link.engine->answer();
    link.engine->hangUp();
    EXPECT_FALSE(link.engine->requestAudio());
    EXPECT_FALSE(link.gateway->hasCommand());
}

TEST(AtEngineTest, OverlongLinesAreDroppedWholeAndReadingGoesOn) {
    Link link;
    link.establish();
    // The 200000-digit value and the 5000-byte line are both dropped whole, and the reader then
    // lines up again on the next line, so only the two short +CIEV lines are reported.
    link.answer("\r\n+CIEV: 2," + std::string(200000, '1') + "\r\n+CIEV: 2,1\r\n" + std::string(5000, 'x') +
                "\r\n+CIEV: 3,1\r\n");
    EXPECT_THAT(link.events, ElementsAre("call 1", "callsetup 1"));
}

TEST(AtEngineTest, ManyIndicatorsAreBounded) {
    Link link({false, false});
    link.engine->start();
    EXPECT_EQ(link.gateway->command(), "AT+BRSF=1");
    link.answer(ok);
    EXPECT_EQ(link.gateway->command(), "AT+CIND=?");
    std::string many = "\r\n+CIND: ";
    // 5000 filler names push "call" to place 5001.
    for (int i = 0; i < 5000; ++i) {
        many += "(\"x\",(0,1)),";
    }
    link.answer(many + "(\"call\",(0,1))\r\n" + ok);
    EXPECT_EQ(link.gateway->command(), "AT+CIND?");
    // A single value belongs to place 1, one of the fillers, so nothing is reported at set-up.
    link.answer("\r\n+CIND: 0\r\n" + ok);
    EXPECT_EQ(link.gateway->command(), "AT+CMER=3,0,0,1");
    link.answer(ok);
    link.answer("\r\n+CIEV: 5001,1\r\n");
    EXPECT_THAT(link.events, ElementsAre("established")); // the far-off call indicator was never kept
}

} // namespace
} // namespace tovi::handsfree
