/*
 * Drives an X server as a test's helper client. It makes override-redirect windows, fills them
 * with colours, gives them square cursors, moves the pointer, and lists, adds and removes RandR
 * monitors. Each method that changes the server waits for it before returning, through sync or, in
 * addMonitor, a checked request. A test can therefore look at the result at once. One GC made at
 * connect is reused with its foreground reset per fill, and every reply is freed through Reply.
 */
#include "XClient.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace tovi::testing {

namespace {

struct FreeReply {
    // xcb replies are allocated with malloc and must be released with free, which this deleter
    // does.
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

std::uint32_t pixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return std::uint32_t{red} << 16 | std::uint32_t{green} << 8 | blue;
}

} // namespace

XClient::XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) {
        // xcb_connect answers a connection object even on failure, and that object still has to be
        // disconnected.
        xcb_disconnect(connection_);
        throw std::runtime_error("no X server at " + display);
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // A RandR client states the protocol version it speaks before its other RandR requests; the
    // monitor requests used here belong to version 1.5 and later. The reply is only freed.
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 6), nullptr));
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, root_, 0, nullptr);
}

XClient::~XClient() {
    xcb_disconnect(connection_);
}

void XClient::sync() {
    // GetInputFocus has a reply, and waiting for it means every earlier request has been handled;
    // the reply is then dropped.
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::uint32_t XClient::window(int x, int y, int width, int height) {
    const std::uint32_t id = xcb_generate_id(connection_);
    // Override-redirect keeps a window manager from moving or framing the window, so it sits
    // exactly at x, y.
    const std::uint32_t values[] = {1}; // override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, id);
    sync();
    return id;
}

void XClient::fill(std::uint32_t window, std::uint8_t red, std::uint8_t green, std::uint8_t blue, int x,
                   int y, int width, int height) {
    // A width of 0 means the whole window: its size is asked of the server, and the passed height
    // is replaced too.
    if (width == 0) {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        width = geometry->width;
        height = geometry->height;
    }
    const std::uint32_t colour = pixel(red, green, blue);
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window, gc_, 1, &rectangle);
    sync();
}

void XClient::squareCursor(std::uint32_t window, int size, std::uint8_t red, std::uint8_t green,
                           std::uint8_t blue, int hotX, int hotY) {
    // The cursor bitmaps are a fixed 32x32 field, so a square larger than 32 is clipped to it.
    constexpr int field = 32;
    const std::uint32_t source = xcb_generate_id(connection_);
    const std::uint32_t mask = xcb_generate_id(connection_);
    // These are depth-1 pixmaps: source bits pick the foreground or background colour, and mask
    // bits say which pixels show.
    xcb_create_pixmap(connection_, 1, source, root_, field, field);
    xcb_create_pixmap(connection_, 1, mask, root_, field, field);
    const std::uint32_t bitGc = xcb_generate_id(connection_);
    const std::uint32_t zero = 0;
    xcb_create_gc(connection_, bitGc, source, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all{0, 0, field, field};
    // Both bitmaps are cleared first, since a new pixmap's contents are undefined.
    xcb_poly_fill_rectangle(connection_, source, bitGc, 1, &all);
    xcb_poly_fill_rectangle(connection_, mask, bitGc, 1, &all);
    const std::uint32_t one = 1;
    xcb_change_gc(connection_, bitGc, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t square{0, 0, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size)};
    // The top-left size-by-size square is set in both bitmaps, so only it shows, wholly in the
    // foreground colour.
    xcb_poly_fill_rectangle(connection_, source, bitGc, 1, &square);
    xcb_poly_fill_rectangle(connection_, mask, bitGc, 1, &square);

    const std::uint32_t cursor = xcb_generate_id(connection_);
    // X cursor colours take 16 bits a channel, and multiplying by 257 maps 255 to 65535 and 128 to
    // 32896. The black background is never shown, because every visible pixel has a source bit of
    // 1.
    xcb_create_cursor(connection_, cursor, source, mask, static_cast<std::uint16_t>(red * 257),
                      static_cast<std::uint16_t>(green * 257), static_cast<std::uint16_t>(blue * 257), 0, 0,
                      0, static_cast<std::uint16_t>(hotX), static_cast<std::uint16_t>(hotY));
    xcb_change_window_attributes(connection_, window, XCB_CW_CURSOR, &cursor);
    // The cursor is independent of the pixmaps once made, so they and the GC can be freed right
    // away.
    xcb_free_gc(connection_, bitGc);
    xcb_free_pixmap(connection_, source);
    xcb_free_pixmap(connection_, mask);
    sync();
}

void XClient::warpPointer(int x, int y) {
    // With no source window, the pointer moves to absolute root coordinates x, y.
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

std::vector<XClient::Monitor> XClient::monitors() {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr));
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        // Monitor names come as atom ids, not text.
        monitors.push_back(
            {it.data->name, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
    }
    return monitors;
}

std::uint32_t XClient::addMonitor(const std::string& name, int x, int y, int width, int height,
                                  bool primary) {
    // Monitor names are atoms, and only_if_exists 0 creates the atom when it is new.
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    // libxcb 1.15 miscounts the length of its generated RRSetMonitor request, so the request is put together
    // here: the RandR header, the root window and one monitor without outputs.
    struct {
        // Major, minor and length stay zero here: xcb_send_request fills in the extension's
        // opcode, the request opcode and the length in 4-byte units.
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint16_t length = 0;
        xcb_window_t window = 0;
        xcb_randr_monitor_info_t monitor{};
    } request;
    request.window = root_;
    request.monitor.name = atom->atom;
    request.monitor.primary = primary ? 1 : 0;
    request.monitor.x = static_cast<std::int16_t>(x);
    request.monitor.y = static_cast<std::int16_t>(y);
    request.monitor.width = static_cast<std::uint16_t>(width);
    request.monitor.height = static_cast<std::uint16_t>(height);
    // A nominal physical size at 4 pixels a millimetre: 1920x1080 gives 480x270 mm.
    request.monitor.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
    request.monitor.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
    // parts[0] and parts[1] are room in front of the vector that xcb_send_request may use itself.
    // The request is parts[2], and parts[3] is an empty second part matching the count of 2 in
    // protocol.
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    // The fields are 2 parts, the RandR extension, the SetMonitor opcode, and isvoid 1 because the
    // request has no reply.
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    // xcb_request_check waits for the server, so a refusal of this checked request is thrown here
    // rather than arriving later as an event.
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie)); error) {
        throw std::runtime_error("the X server refused the monitor " + name);
    }
    // The name atom is also the id that removeMonitor takes.
    return atom->atom;
}

void XClient::removeMonitor(std::uint32_t id) {
    // Deletes the monitor by its name atom, and sync makes the removal complete before the method
    // returns.
    xcb_randr_delete_monitor(connection_, root_, id);
    sync();
}

} // namespace tovi::testing
