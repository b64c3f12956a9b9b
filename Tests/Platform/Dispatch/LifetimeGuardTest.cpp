/*
 * Checks that a LifetimeGuard lets callbacks and queued work reach their owner only while that
 * owner exists. A small Owner holds the guard as its last member and hands out guarded lambdas and
 * tokens. Each test builds one Owner over a ManualExecutor queue and a shared log, destroys it
 * part-way through by resetting the optional, and then checks what reached the log. Queued work
 * runs only when the test calls runReady, so the order of destruction and execution is fully under
 * the test's control.
 */
#include "Platform/Dispatch/LifetimeGuard.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tovi::dispatch;

namespace {

// An owner as the guard's users are: it queues work on its queue, answers through callbacks it hands out,
// and tells a handler of its own that may destroy it.
class Owner final {
public:
    Owner(Queue& queue, std::vector<std::string>& log) : queue_(queue), log_(log) {}
    ~Owner() { log_.push_back("destroyed"); }

    void later(std::string what) {
        // The guard is checked when the executor runs the lambda, not when it is queued, so work
        // queued before destruction and run after it is dropped.
        queue_.async(lifetime_.guard([this, what] { log_.push_back(what); }));
    }

    std::function<void(int, const std::string&)> answer() {
        return lifetime_.guard([this](int number, const std::string& text) {
            log_.push_back(std::to_string(number) + " " + text);
        });
    }

    // Tells `event` twice, unless the first telling destroyed this owner.
    void tellTwice(const std::function<void()>& event) {
        // The token is taken before the event so it can say afterwards whether the handler
        // destroyed the owner; once it has, only this local token is read, never a member.
        const auto alive = lifetime_.token();
        event();
        if (!alive) {
            return;
        }
        log_.push_back("told once");
        event();
    }

    LifetimeGuard::Token token() const { return lifetime_.token(); }

private:
    Queue& queue_;
    std::vector<std::string>& log_;
    LifetimeGuard lifetime_;
};

struct LifetimeGuardTest : ::testing::Test {
    ManualExecutor executor;
    Queue& queue = executor.makeQueue("now.zentorvik.test");
    std::vector<std::string> log;
    // The optional lets a test destroy the owner mid-test with reset, while the executor and log,
    // declared before it, live on.
    std::optional<Owner> owner{std::in_place, queue, log};
};

} // namespace

TEST_F(LifetimeGuardTest, TokensSayWhetherTheOwnerExistsAndOutliveIt) {
    const auto token = owner->token();
    const auto copy = token;
    EXPECT_TRUE(token);
    EXPECT_TRUE(copy);
    owner.reset();
    EXPECT_FALSE(token);
    EXPECT_FALSE(copy);
}

TEST_F(LifetimeGuardTest, QueuedWorkRunsOnlyWhileItsOwnerExists) {
    owner->later("first");
    executor.runReady();
    owner->later("second");
    owner.reset();
    executor.runReady();
    // "second" was queued while the owner lived but runs after reset, so only "first" and the
    // destructor's entry reach the log.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "destroyed"}));
}

TEST_F(LifetimeGuardTest, GuardedCallbacksTakeTheirArgumentsAndAreCopies) {
    const auto answer = owner->answer();
    const auto copy = answer;
    answer(1, "one");
    copy(2, "two");
    owner.reset();
    answer(3, "three");
    copy(4, "four");
    EXPECT_EQ(log, (std::vector<std::string>{"1 one", "2 two", "destroyed"}));
}

TEST_F(LifetimeGuardTest, AnOwnerThatAHandlerDestroysStopsAtOnce) {
    owner->tellTwice([this] { log.push_back("event"); });
    owner->tellTwice([this] {
        log.push_back("event");
        owner.reset();
    });
    // Trace: the first call logs event, told once, event; in the second, the handler logs event
    // and then reset logs destroyed, and the dead token stops the second telling.
    EXPECT_EQ(log, (std::vector<std::string>{"event", "told once", "event", "event", "destroyed"}));
}
