#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <initializer_list>
#include <memory>

namespace tovi::dispatch {

// Delivers a signal to a handler on a queue. On Linux a signal meant for the process goes to any thread that
// does not block it, so the program blocks its signals in main() with block() before it starts any thread
// (every later thread inherits the mask, library threads included); the source then takes them from a
// signalfd that the queue's own loop waits on (see DescriptorSource: MainQueue or SerialQueue). Several
// arrivals before the handler runs may merge into one call.
class SignalSource final {
public:
    // Blocks `signals` in the calling thread and in every thread it starts from now on.
    static void block(std::initializer_list<int> signals);

    SignalSource(Queue& queue, int signal, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

} // namespace tovi::dispatch
