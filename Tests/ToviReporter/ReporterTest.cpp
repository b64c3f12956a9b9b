/*
 * Drives Reporter directly, with two recording clients that append readable strings to one shared
 * list, and compares that list with each case's expected calls. Fixture wires the clients, a queue
 * from a ManualExecutor whose clock tests advance by hand, and an end callback that records exit
 * statuses. The cases cover how each op is parsed, how numbers are converted, malformed and deeply
 * nested lines, the end of input with its five-second delayed exit, and stopsReading's exact
 * match. A final test uses a real pipe read by LineReader.
 */
#include "ToviReporter/Reporter.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/LineReader.hpp"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using tovi::dispatch::ManualExecutor;
using tovi::reporter::ConsentStatus;
using tovi::reporter::EventParameters;
using tovi::reporter::Reporter;
using tovi::reporter::StackFrame;

namespace {

using Calls = std::vector<std::string>;

// "-" stands for a cleared id, so clearing a user shows up as "crash.user -".
std::string text(const std::optional<std::string>& value) {
    return value ? *value : "-";
}

// Both clients write to one list, so the order of calls across them shows.
class RecordingCrashReports final : public tovi::reporter::CrashReports {
public:
    explicit RecordingCrashReports(Calls& calls) : calls_(calls) {}
    void setCollectionEnabled(bool on) override {
        calls_.push_back(std::string("crash.collection ") + (on ? "on" : "off"));
    }
    void setUserId(std::optional<std::string> id) override { calls_.push_back("crash.user " + text(id)); }
    void setCustomValue(std::string key, std::string value) override {
        calls_.push_back("crash.key " + key + "=" + value);
    }
    void log(std::string line) override { calls_.push_back("crash.log " + line); }
    // Frames are written as symbol:file:line, separated by spaces. With no frames the call ends in
    // " |", for example "crash.failure F | F |".
    void recordFailure(std::string name, std::string reason, std::vector<StackFrame> frames) override {
        std::string call = "crash.failure " + name + " | " + reason + " |";
        for (const auto& frame : frames) {
            call += " " + frame.symbol + ":" + frame.file + ":" + std::to_string(frame.line);
        }
        calls_.push_back(call);
    }
    void deleteUnsentReports() override { calls_.push_back("crash.delete"); }
    void sendUnsentReports() override { calls_.push_back("crash.send"); }

private:
    Calls& calls_;
};

class RecordingAnalytics final : public tovi::reporter::Analytics {
public:
    explicit RecordingAnalytics(Calls& calls) : calls_(calls) {}
    void setAnalyticsStorageConsent(ConsentStatus status) override {
        calls_.push_back(std::string("analytics.consent ") +
                         (status == ConsentStatus::granted ? "granted" : "denied"));
    }
    void setCollectionEnabled(bool on) override {
        calls_.push_back(std::string("analytics.collection ") + (on ? "on" : "off"));
    }
    void setUserId(std::optional<std::string> id) override { calls_.push_back("analytics.user " + text(id)); }
    // Numbers carry a "#" prefix, so the string "3" and the number 3 differ in the record.
    // Expected strings list keys alphabetically, matching how the parameters are iterated.
    void logEvent(std::string name, EventParameters parameters) override {
        std::string call = "analytics.event " + name;
        for (const auto& [key, value] : parameters) {
            call += " " + key + "=" +
                    (std::holds_alternative<std::string>(value)
                         ? std::get<std::string>(value)
                         : "#" + std::to_string(std::get<std::int64_t>(value)));
        }
        calls_.push_back(call);
    }
    void resetAnalyticsData() override { calls_.push_back("analytics.reset"); }
    void sendPendingEvents() override { calls_.push_back("analytics.send"); }

private:
    Calls& calls_;
};

// Members are initialised in declaration order, so calls exists before the clients that keep a
// reference to it, and main exists before reporter.
struct Fixture {
    Calls calls;
    RecordingCrashReports crash{calls};
    RecordingAnalytics analytics{calls};
    ManualExecutor executor;
    // The executor runs nothing until advance is called, which lets tests step through delayed
    // work such as the exit.
    tovi::dispatch::Queue& main = executor.makeQueue("main");
    std::vector<int> ends;
    // The end callback only records the status; tests read it after advancing the executor's
    // clock.
    Reporter reporter{crash, analytics, main, [this](int status) { ends.push_back(status); }};
};

const std::string enableOn = R"({"op":"enable","on":true})";
// Enable on yields these three calls in this order: crash collection first, then analytics
// consent, then analytics collection.
const Calls enableOnCalls = {"crash.collection on", "analytics.consent granted", "analytics.collection on"};

// Joins two call lists so that a case can be written as enableOnCalls plus its own calls.
Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Reporter, HandsEachCommandToTheClients) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        Calls calls;
    };
    // Rules shown by the cases: enable treats anything but boolean true as off and then ends with
    // crash.delete. Events, screens and failures are dropped unless collection is on. User, key,
    // log and reset work even before enable. Malformed params or numbers drop only their own
    // group.
    const std::vector<Case> cases = {
        {"enable on", {enableOn}, enableOnCalls},
        {"enable off deletes unsent reports last",
         {R"({"op":"enable","on":false})"},
         {"crash.collection off", "analytics.consent denied", "analytics.collection off", "crash.delete"}},
        {"enable with a string for on is off",
         {R"({"op":"enable","on":"true"})"},
         {"crash.collection off", "analytics.consent denied", "analytics.collection off", "crash.delete"}},
        {"enable without on is off",
         {R"({"op":"enable"})"},
         {"crash.collection off", "analytics.consent denied", "analytics.collection off", "crash.delete"}},

        {"an event before any enable is dropped", {R"({"op":"event","name":"tap"})"}, {}},
        {"an event after enable off is dropped",
         {enableOn, R"({"op":"enable","on":false})", R"({"op":"event","name":"tap"})",
          R"({"op":"screen","name":"Home"})", R"({"op":"failure"})"},
         enableOnCalls + Calls{"crash.collection off", "analytics.consent denied", "analytics.collection off",
                               "crash.delete"}},
        {"an event after enable on is logged",
         {enableOn, R"({"op":"event","name":"tap","params":{"where":"menu"}})"},
         enableOnCalls + Calls{"analytics.event tap where=menu"}},
        {"an event without a name is dropped", {enableOn, R"({"op":"event","name":7})"}, enableOnCalls},

        {"one number among the string params drops them all, numbers still count",
         {enableOn, R"({"op":"event","name":"e","params":{"a":"x","b":1},"numbers":{"n":3}})"},
         enableOnCalls + Calls{"analytics.event e n=#3"}},
        {"numbers are truncated toward zero, booleans are 1 and 0",
         {enableOn, R"({"op":"event","name":"e","numbers":{"a":2.9,"b":-2.9,"c":true,"d":false,"e":-0.5}})"},
         enableOnCalls + Calls{"analytics.event e a=#2 b=#-2 c=#1 d=#0 e=#0"}},
        {"numbers beyond 64 bits are clamped",
         {enableOn, R"({"op":"event","name":"e","numbers":{"a":1e30,"b":-1e30,"c":18446744073709551615,)"
                    R"("d":9223372036854775807,"f":-9223372036854775808,"g":9223372036854775808.0}})"},
         enableOnCalls + Calls{"analytics.event e a=#9223372036854775807 b=#-9223372036854775808 "
                               "c=#9223372036854775807 d=#9223372036854775807 f=#-9223372036854775808 "
                               "g=#9223372036854775807"}},
        {"a key in both params and numbers ends as the number",
         {enableOn, R"({"op":"event","name":"e","params":{"k":"text","s":"kept"},"numbers":{"k":5}})"},
         enableOnCalls + Calls{"analytics.event e k=#5 s=kept"}},
        {"one string among the numbers drops them all, params still count",
         {enableOn, R"({"op":"event","name":"e","params":{"s":"kept"},"numbers":{"n":1,"m":"2"}})"},
         enableOnCalls + Calls{"analytics.event e s=kept"}},
        {"params and numbers that are not objects count as absent",
         {enableOn, R"({"op":"event","name":"e","params":["a"],"numbers":5})"},
         enableOnCalls + Calls{"analytics.event e"}},

        {"a screen is a screen_view event",
         {enableOn, R"({"op":"screen","name":"Files"})", R"({"op":"screen"})"},
         enableOnCalls + Calls{"analytics.event screen_view screen_class=Tovi screen_name=Files"}},

        {"a failure before enable is dropped", {R"({"op":"failure","name":"F"})"}, {}},
        {"a failure without name and keys is named Failure for both",
         {enableOn, R"({"op":"failure"})"},
         enableOnCalls + Calls{"crash.failure Failure | Failure |"}},
        {"where gives the reason and is a custom key too",
         {enableOn, R"({"op":"failure","name":"Oops","keys":{"where":"Sync","n":"1"}})"},
         enableOnCalls + Calls{"crash.key n=1", "crash.key where=Sync", "crash.failure Oops | Sync |"}},
        {"keys with one value that is not a string are absent",
         {enableOn, R"({"op":"failure","name":7,"keys":{"where":"Sync","n":1}})"},
         enableOnCalls + Calls{"crash.failure Failure | Failure |"}},
        {"frames in order, with defaults and integral lines only",
         {enableOn, R"({"op":"failure","name":"F","frames":[{"symbol":"run","file":"Main.kt","line":12},)"
                    R"({"line":12.0},{"line":12.5},{"line":"7"},{"line":true},{"line":1e30},{"line":-3},)"
                    R"({"symbol":5,"file":null},{}]})"},
         enableOnCalls + Calls{"crash.failure F | F | run:Main.kt:12 ?:?:12 ?:?:0 ?:?:0 ?:?:0 "
                               "?:?:9223372036854775807 ?:?:-3 ?:?:0 ?:?:0"}},
        {"frames with an element that is not an object give no frames",
         {enableOn, R"({"op":"failure","name":"F","frames":[{"symbol":"run"},"main"]})"},
         enableOnCalls + Calls{"crash.failure F | F |"}},

        {"user sets, then clears, on both clients in order",
         {R"({"op":"user","id":"u1"})", R"({"op":"user"})", R"({"op":"user","id":5})"},
         {"crash.user u1", "analytics.user u1", "crash.user -", "analytics.user -", "crash.user -",
          "analytics.user -"}},
        {"key needs a string name and value",
         {R"({"op":"key","name":"k","value":"v"})", R"({"op":"key","name":"k"})",
          R"({"op":"key","name":"k","value":1})", R"({"op":"key","value":"v"})"},
         {"crash.key k=v"}},
        {"log needs a string line",
         {R"({"op":"log","line":"hello"})", R"({"op":"log"})", R"({"op":"log","line":["x"]})"},
         {"crash.log hello"}},
        {"reset in order",
         {R"({"op":"reset"})"},
         {"crash.user -", "analytics.user -", "crash.delete", "analytics.reset"}},

        {"lines that are not commands are dropped and later lines still count",
         {"not json", "[1,2]", "\"op\"", R"({"op":5})", R"({"name":"x"})", R"({"op":"Enable","on":true})",
          R"({"op":"enable ","on":true})", R"({"op":"launch"})", "", R"({"op":"log","line":"x"} trailing)",
          R"({"op":"log","line":"after"})"},
         {"crash.log after"}},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case, so nothing (such as collection being on) carries over between
        // cases.
        Fixture f;
        for (const auto& line : c.lines) {
            f.reporter.handle(line);
        }
        EXPECT_EQ(f.calls, c.calls) << c.what;
    }
}

// Hostile lines: nesting beyond 64 is dropped like any line that is not JSON; a byte that is not UTF-8 costs
// that byte (U+FFFD), not the command.
TEST(Reporter, DeepLinesAreDroppedAndBadBytesBecomeReplacementCharacters) {
    // The UTF-8 bytes of U+FFFD, the replacement character expected in place of each invalid byte.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string line;
        Calls calls;
    };
    // The outer object is one level, so 63 brackets make 64 levels (read) and 64 brackets make 65
    // (dropped).
    const std::vector<Case> cases = {
        {"a failure with a bad byte is reported",
         "{\"op\":\"failure\",\"name\":\"Cr\xFF"
         "ash\",\"keys\":{\"where\":\"in \xC0\"}}",
         {"crash.key where=in " + fffd, "crash.failure Cr" + fffd + "ash | in " + fffd + " |"}},
        {"nesting 64 deep is read",
         R"({"op":"log","line":"kept","x":)" + std::string(63, '[') + std::string(63, ']') + "}",
         {"crash.log kept"}},
        {"nesting 65 deep is dropped",
         R"({"op":"log","line":"dropped","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         {}},
        {"a megabyte of openings is dropped",
         R"({"op":"log","line":"x","y":)" + std::string(1 << 20, '['),
         {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Enabling first lets failures through. Clearing afterwards leaves only the case's own
        // calls to compare.
        f.reporter.handle(enableOn);
        f.calls.clear();
        f.reporter.handle(c.line);
        EXPECT_EQ(f.calls, c.calls) << c.what;
    }
}

TEST(Reporter, TheEndOfInputReportsAnUnexpectedEndSendsAndExitsFiveSecondsLater) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        Calls calls; // at the end of input
    };
    // With consent and no bye, the unexpected-end failure comes before both sends. Without
    // consent, or once it is withdrawn, only analytics.send happens, and there is no crash.send.
    const std::vector<Case> cases = {
        {"no bye with consent",
         {enableOn},
         {"crash.failure JvmExitedUnexpectedly | Tovi ended without quitting |", "crash.send",
          "analytics.send"}},
        {"bye with consent", {enableOn, R"({"op":"bye"})"}, {"crash.send", "analytics.send"}},
        {"bye written with a blank still counts",
         {enableOn, R"({"op": "bye"})"},
         {"crash.send", "analytics.send"}},
        {"no consent", {}, {"analytics.send"}},
        {"consent withdrawn", {enableOn, R"({"op":"enable","on":false})"}, {"analytics.send"}},
        {"bye in a nested object is no bye",
         {enableOn, R"({"op":"log","line":"x","more":{"op":"bye"}})"},
         {"crash.failure JvmExitedUnexpectedly | Tovi ended without quitting |", "crash.send",
          "analytics.send"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        for (const auto& line : c.lines) {
            f.reporter.handle(line);
        }
        f.calls.clear();
        f.reporter.endOfInput();
        EXPECT_EQ(f.calls, c.calls);
        // At 4999 ms the end callback has not run. One more millisecond, exactly 5000 ms, ends
        // with status 0.
        f.executor.advance(std::chrono::milliseconds(4999));
        EXPECT_TRUE(f.ends.empty());
        f.executor.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(f.ends, std::vector<int>{0});
    }
}

// stopsReading matches the exact bytes "op":"bye" anywhere in the line, even nested or in text
// that is not JSON. A blank, a capital letter or single quotes therefore do not stop reading.
TEST(Reporter, ReadingStopsRightAfterALineHoldingByeExactly) {
    struct Case {
        std::string line;
        bool stops;
    };
    const std::vector<Case> cases = {
        {R"({"op":"bye"})", true},
        {R"({"at":1,"op":"bye"})", true},
        {R"({"op":"log","line":"x","more":{"op":"bye"}})", true},
        {R"(not json at all "op":"bye")", true},
        {R"({"op": "bye"})", false},
        {R"({"op" :"bye"})", false},
        {R"({"op":"Bye"})", false},
        {R"({'op':'bye'})", false},
        {R"({"op":"bye ")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovi::reporter::stopsReading(c.line), c.stops) << c.line;
    }
}

TEST(Reporter, LinesAfterTheLineThatStopsReadingAreNeverHandled) {
    struct Case {
        const char* what;
        std::string input;
        Calls calls;
        bool saidBye;
        bool needsTheEndOfInput;
    };
    // A nested bye stops the reading, yet it is not a bye, so the real bye behind it is never read
    // and the unexpected end is reported. A bye with a blank counts as bye but does not stop
    // reading, so the pipe must be closed.
    const std::vector<Case> cases = {
        {"bye, then more lines",
         enableOn + "\n" + R"({"op":"bye"})" + "\n" + R"({"op":"log","line":"never"})" + "\n",
         enableOnCalls + Calls{"crash.send", "analytics.send"}, true, false},
        {"a nested bye stops reading but is no bye",
         enableOn + "\n" + R"({"op":"log","line":"x","more":{"op":"bye"}})" + "\n" + R"({"op":"bye"})" + "\n",
         enableOnCalls + Calls{"crash.log x",
                               "crash.failure JvmExitedUnexpectedly | Tovi ended without quitting |",
                               "crash.send", "analytics.send"},
         false, false},
        {"a bye with a blank is handled and reading goes on",
         enableOn + "\n" + R"({"op": "bye"})" + "\n" + R"({"op":"log","line":"still read"})",
         enableOnCalls + Calls{"crash.log still read", "crash.send", "analytics.send"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        RecordingCrashReports crash(calls);
        RecordingAnalytics analytics(calls);
        // A SerialQueue runs work on its own rather than by hand-stepped time. Because the end
        // callback does nothing, the delayed exit is never awaited here.
        tovi::dispatch::SerialQueue main("main");
        std::promise<void> ended;
        Reporter reporter(crash, analytics, main, [](int) {});
        int fds[2];
        // Only the reader end is read. The writer end stays open unless the case closes it.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // All of it in the pipe at once, so the lines after the stopping one have been read already.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        // LineReader gets three callbacks: one for each line, one for the end of input, and a
        // predicate that decides when reading stops.
        tovi::process::LineReader reader(fds[0], main,
                                         {[&reporter](std::string line) { reporter.handle(line); },
                                          [&reporter, &ended] {
                                              reporter.endOfInput();
                                              // Set after endOfInput returns. The wait below shows
                                              // that the end-of-input handling ran even in cases
                                              // where reading stopped at a line while the pipe was
                                              // still open.
                                              ended.set_value();
                                          },
                                          tovi::reporter::stopsReading});
        reader.start();
        // Otherwise the input stays open: the reading must stop by itself.
        if (c.needsTheEndOfInput) {
            ::close(fds[1]);
            // Marked closed so the cleanup below does not close it a second time.
            fds[1] = -1;
        }
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // Queues an empty task and waits for it, so all earlier work on main has finished before
        // calls is compared.
        main.sync([] {});
        EXPECT_EQ(calls, c.calls);
        // saidBye distinguishes a real bye from a line that only stopped the reading.
        EXPECT_EQ(reporter.saidBye(), c.saidBye);
        ::close(fds[0]);
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
    }
}
