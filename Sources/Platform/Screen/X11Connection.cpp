/*
 * Opens an xcb connection and resolves the screen it names, turning each connection failure into a
 * ScreenError with a short reason. Messages show the given name, else DISPLAY, else nothing.
 */
#include "Platform/Screen/X11Connection.hpp"

#include "Platform/Screen/Screen.hpp"

namespace tovi::screen {

namespace {

std::string connectionProblem(const std::string& name, int error) {
    switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
        // An empty name here means that neither the argument nor DISPLAY supplied one.
        return name.empty() ? "DISPLAY is not set" : "\"" + name + "\" names no X display";
    case XCB_CONN_ERROR:
        return "no X server answers at \"" + name + "\"";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the X server at \"" + name + "\" has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "there is not enough memory to talk to the X server";
    default:
        return "the X server refused the connection";
    }
}

} // namespace

X11Connection::X11Connection(const std::string& displayName) {
    int screenNumber = 0;
    // Given null, xcb reads DISPLAY itself and reports the screen number parsed from the name.
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string name = !displayName.empty() ? displayName : fromEnvironment ? fromEnvironment : "";
    if (const int error = xcb_connection_has_error(connection_); error != 0) {
        xcb_disconnect(connection_);
        throw ScreenError(connectionProblem(name, error));
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Skips screenNumber roots, so ":0.1" skips one; running out is reported as an invalid screen.
    for (int index = 0; index < screenNumber && roots.rem > 0; ++index) {
        xcb_screen_next(&roots);
    }
    if (roots.rem == 0) {
        xcb_disconnect(connection_);
        throw ScreenError(connectionProblem(name, XCB_CONN_CLOSED_INVALID_SCREEN));
    }
    screen_ = roots.data;
}

} // namespace tovi::screen
