/*
 * Maps the scheduler port onto dispatch queues: background work goes asynchronously to the
 * background queue, and main work goes to the main queue, either at once or after a delay given in
 * seconds.
 */
#include "ToviCore/Files/Application/DispatchScheduler.hpp"

#include "Platform/Dispatch/ConcurrentQueue.hpp"

#include <chrono>

namespace tovi::files {

DispatchScheduler::DispatchScheduler(dispatch::Queue& main)
    : DispatchScheduler(main, dispatch::ConcurrentQueue::global()) {}

DispatchScheduler::DispatchScheduler(dispatch::Queue& main, dispatch::Queue& background)
    : main_(main), background_(background) {}

void DispatchScheduler::background(std::function<void()> work) {
    background_.async(std::move(work));
}

void DispatchScheduler::main(std::function<void()> work) {
    main_.async(std::move(work));
}

void DispatchScheduler::main(double seconds, std::function<void()> work) {
    // The seconds pass through a double duration, so 0.25 becomes 250,000,000 nanoseconds; the
    // cast truncates any sub-nanosecond part.
    main_.asyncAfter(
        std::chrono::duration_cast<dispatch::Nanoseconds>(std::chrono::duration<double>(seconds)),
        std::move(work));
}

} // namespace tovi::files
