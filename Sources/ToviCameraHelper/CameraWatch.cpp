/*
 * Watches the camera device's use text, looking on a one-second timer and whenever the system
 * reports a change. Only a value that differs from the last printed one is printed. The device id
 * and its listener are found lazily and dropped together when the use cannot be read, so the next
 * look searches afresh.
 */
#include "ToviCameraHelper/CameraWatch.hpp"

#include "ToviCameraHelper/CameraFeed.hpp"

namespace tovi::camera {

CameraWatch::CameraWatch(cameraclient::CameraSystem& system, dispatch::Queue& queue, Print print)
    : system_(system), queue_(queue), print_(std::move(print)) {}

void CameraWatch::start() {
    // Queued work holds only a weak reference, so a timer tick or change report that fires after
    // this object is gone does nothing.
    const std::weak_ptr<int> alive = alive_;
    // First fires at once, then every second.
    timer_ = std::make_unique<dispatch::Timer>(queue_, dispatch::Nanoseconds::zero(), std::chrono::seconds(1),
                                               std::chrono::milliseconds(100), [this, alive] {
                                                   if (alive.lock()) {
                                                       look();
                                                   }
                                               });
}

void CameraWatch::look() {
    if (!device_) {
        device_ = CameraFeed::device(system_, CameraFeed::deviceName);
        if (!device_) {
            // Reported on every look while no device exists, but report() prints it only once in a
            // row.
            report("idle");
            return;
        }
        const std::weak_ptr<int> alive = alive_;
        listening_ = system_.listenToUse(*device_, queue_, [this, alive] {
            if (alive.lock()) {
                look();
            }
        });
    }
    if (const auto text = system_.use(*device_)) {
        report(*text);
        return;
    }
    // The device went: its listener goes with it, and the device found again gets one of its own.
    device_.reset();
    listening_.reset();
    report("idle");
}

void CameraWatch::report(const std::string& text) {
    // last_ starts empty, so the first value is always printed; repeats are dropped.
    if (text == last_) {
        return;
    }
    last_ = text;
    print_(text);
}

} // namespace tovi::camera
