/*
 * Checks that a SignalSource calls its handler on its own queue when the process receives the
 * signal it watches, and that a source for one signal is not called for another. Each test blocks
 * both user signals first, so a raised signal reaches the source instead of the default action.
 */
#include "Platform/Dispatch/SignalSource.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tovi::dispatch;

TEST(SignalSource, DeliversAProcessSignalToItsQueue) {
    SignalSource::block({SIGUSR1, SIGUSR2});
    SerialQueue queue("q");
    std::promise<bool> delivered;
    SignalSource source(queue, SIGUSR1, [&] { delivered.set_value(queue.isCurrent()); });
    ::kill(::getpid(), SIGUSR1);
    // The promise carries isCurrent from inside the handler, proving the call ran on the source's
    // queue.
    EXPECT_TRUE(delivered.get_future().get());
}

TEST(SignalSource, OnlyItsOwnSignalReachesIt) {
    SignalSource::block({SIGUSR1, SIGUSR2});
    SerialQueue queue("q");
    std::promise<int> first;
    SignalSource one(queue, SIGUSR1, [&] { first.set_value(1); });
    SignalSource two(queue, SIGUSR2, [&] { first.set_value(2); });
    ::kill(::getpid(), SIGUSR2);
    // A call from the SIGUSR1 source would set the promise to 1 first, so reading 2 shows only the
    // matching source ran.
    EXPECT_EQ(first.get_future().get(), 2);
}
