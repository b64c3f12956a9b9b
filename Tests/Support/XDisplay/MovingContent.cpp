// tovi-moving-content [--geometry WxH+X+Y] [--period-ms N]
//
// A window that never stops changing: a square that bounces across it and a band whose colour turns, redrawn
// every period. Says "ready" on standard output once the window is mapped, then draws until it is killed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <xcb/xcb.h>

namespace {

struct Geometry {
    // These are the defaults. sscanf sets the fields it parses before any mismatch and leaves the
    // rest at these values.
    int width = 640, height = 360, x = 0, y = 0;
};

// Packs 8-bit channels as 0xRRGGBB: rgb(40, 40, 48) is 0x282830.
std::uint32_t rgb(int red, int green, int blue) {
    return static_cast<std::uint32_t>(red) << 16 | static_cast<std::uint32_t>(green) << 8 |
           static_cast<std::uint32_t>(blue);
}

void fill(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc, std::uint32_t colour, int x, int y,
          int width, int height) {
    // The shared GC's foreground is set on every call, so each fill's colour holds for that call
    // only.
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
}

} // namespace

int main(int argc, char** argv) {
    Geometry g;
    int period = 16;
    // Options are read in pairs. An option left without a value is ignored, and an unknown option
    // is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--geometry") {
            std::sscanf(argv[i + 1], "%dx%d+%d+%d", &g.width, &g.height, &g.x, &g.y);
        } else if (option == "--period-ms") {
            period = std::atoi(argv[i + 1]);
        }
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    // The values follow the order of the mask bits: background pixel, then override-redirect set
    // to 1, so no window manager moves or frames the window.
    const std::uint32_t values[] = {rgb(40, 40, 48), 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(g.x),
                      static_cast<std::int16_t>(g.y), static_cast<std::uint16_t>(g.width),
                      static_cast<std::uint16_t>(g.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    // A GetInputFocus round trip makes sure the server has handled the create and map requests
    // before "ready" is printed.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);

    // The square's side is a third of the shorter edge, at least 8; the band is a twelfth of the
    // height, at least 4. 640x360 gives 120 and 30.
    const int side = std::max(8, std::min(g.width, g.height) / 3);
    const int band = std::max(4, g.height / 12);
    // The square starts just below the band and moves 7 and 5 pixels a step.
    int x = 0, y = band, dx = 7, dy = 5;
    for (unsigned step = 0;; ++step) {
        // Paints the square's old spot in the background colour before it moves.
        fill(c, window, gc, rgb(40, 40, 48), x, y, side, side);
        x += dx;
        y += dy;
        // On crossing an edge the step is reversed and applied twice, undoing the overshoot. With
        // side 120 in 640: x 525 becomes 532, 532+120 > 640, dx becomes -7, and x becomes 518.
        if (x < 0 || x + side > g.width) {
            dx = -dx;
            x += 2 * dx;
        }
        // The band's bottom acts as the top wall, so the square never covers the band.
        if (y < band || y + side > g.height) {
            dy = -dy;
            y += 2 * dy;
        }
        // The square's green and the band's red and blue cycle with step modulo 256, so successive
        // frames differ.
        fill(c, window, gc, rgb(230, (step * 3) % 256, 60), x, y, side, side);
        fill(c, window, gc, rgb((step * 5) % 256, 120, 255 - (step * 5) % 256), 0, 0, g.width, band);
        // The round trip paces drawing to the server and shows a lost connection, for example a
        // killed server, which ends the program with 0.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c) != 0) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
}
