/*
 * Implements Screen for X11 on top of X11Connection, the monitor lookups and makeX11Capture.
 * displays() keeps one long-lived connection for listing and replaces it when it is absent or
 * lost. capture() opens a fresh connection for each capture and hands it over, together with the
 * monitor it found, so listing and capturing never share a connection.
 */
#include "Platform/Screen/X11Screen.hpp"

#include "Platform/Screen/X11Capture.hpp"
#include "Platform/Screen/X11Connection.hpp"
#include "Platform/Screen/X11Monitors.hpp"

namespace tovi::screen {

namespace {

class X11Screen final : public Screen {
public:
    explicit X11Screen(std::string displayName) : displayName_(std::move(displayName)) {}

    std::vector<Display> displays() override {
        // Reconnects lazily: the first call, or any call after the connection is lost, makes a new
        // one and runs requireMonitors on it before listing.
        if (!connection_ || connection_->lost()) {
            connection_ = std::make_unique<X11Connection>(displayName_);
            requireMonitors(*connection_);
        }
        std::vector<Display> displays;
        for (const auto& monitor : listMonitors(*connection_)) {
            displays.push_back(monitor.display);
        }
        return displays;
    }

    std::unique_ptr<DisplayCapture> capture(std::uint32_t display, const CaptureSettings& settings,
                                            CaptureHandlers handlers) override {
        // The capture reads on a thread of its own, so it gets a connection of its own.
        auto connection = std::make_unique<X11Connection>(displayName_);
        requireMonitors(*connection);
        const auto monitor = findMonitor(*connection, display);
        if (!monitor) {
            // An id that no monitor on the new connection carries ends the call with ScreenError
            // before any capture is made.
            throw ScreenError("display " + std::to_string(display) + " is not there");
        }
        return makeX11Capture(std::move(connection), *monitor, settings, std::move(handlers));
    }

private:
    std::string displayName_;
    std::unique_ptr<X11Connection> connection_;
};

} // namespace

std::unique_ptr<Screen> makeX11Screen(std::string displayName) {
    return std::make_unique<X11Screen>(std::move(displayName));
}

} // namespace tovi::screen
