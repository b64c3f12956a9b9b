#pragma once

#include "Platform/Media/I420Picture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovi::screen {

// One display as the window system shows it.
struct Display {
    std::uint32_t id = 0; // stable while the display exists
    int width = 0;        // pixels
    int height = 0;
    bool primary = false;

    bool operator==(const Display&) const = default;
};

// The primary display, else the first; nothing when there is none.
std::optional<Display> mainDisplay(const std::vector<Display>& displays);

// The screen cannot be recorded; the message says why, in a few words.
class ScreenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureSettings {
    int width = 0; // the pictures' size: the display is stretched to it
    int height = 0;
    int fps = 30; // at most this many pictures a second
    bool cursor = false;
};

struct CaptureHandlers {
    // A complete new picture of the display: only a display that changed gives one. `time` is on the
    // monotonic clock, in nanoseconds. Called on the capture's own thread, one picture at a time.
    std::function<void(std::shared_ptr<const media::I420Picture> picture, std::int64_t time)> picture;
    // The capture ended without being asked to: the display or the window system went away. Called at most
    // once, on the capture's thread, and nothing comes after it.
    std::function<void(std::string reason)> stopped;
};

// A running capture of one display.
class DisplayCapture {
public:
    virtual ~DisplayCapture() = default;

    // The most pictures a second from now on. Safe from any thread.
    virtual void setFrameRate(int fps) = 0;

    // No handler runs once this returns. Never call it from a handler.
    virtual void stop() = 0;
};

// The displays of the window system and their capture.
class Screen {
public:
    virtual ~Screen() = default;

    // Throws ScreenError when the window system cannot be reached.
    virtual std::vector<Display> displays() = 0;

    // Starts capturing `display`; its first picture follows at once. Throws ScreenError when it cannot start.
    virtual std::unique_ptr<DisplayCapture> capture(std::uint32_t display, const CaptureSettings& settings,
                                                    CaptureHandlers handlers) = 0;
};

} // namespace tovi::screen
