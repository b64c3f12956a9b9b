#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <xcb/xcb.h>

namespace tovi::screen {

// An xcb reply, freed as xcb asks.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// How a failure reads once the X server has gone.
inline constexpr const char* lostConnection = "the connection to the X server was lost";

// One connection to the X server and its screen. Used by one thread at a time; throws ScreenError, with the
// reason in a few words, when it can't be made.
class X11Connection final {
public:
    // An empty name is DISPLAY's.
    explicit X11Connection(const std::string& displayName);
    ~X11Connection() { xcb_disconnect(connection_); }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    bool lost() const { return xcb_connection_has_error(connection_) != 0; }

    // The extension is there and answers at least `major`.`minor`; the version query is what lets a client
    // use it at all.
    bool has(xcb_extension_t* extension) const {
        const auto* data = xcb_get_extension_data(connection_, extension);
        return data != nullptr && data->present != 0;
    }

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
};

} // namespace tovi::screen
