#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tovi::testing {

// A test's own client of an X server: windows of solid colour, RandR monitors made and removed, the pointer.
class XClient final {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    struct Monitor {
        std::uint32_t id;
        int x, y, width, height;
        bool primary;
    };

    // A mapped window that no window manager moves, with nothing drawn yet.
    std::uint32_t window(int x, int y, int width, int height);
    // Fills a rectangle of the window (all of it when width is 0) with one colour and waits until the server
    // has done it.
    void fill(std::uint32_t window, std::uint8_t red, std::uint8_t green, std::uint8_t blue, int x = 0,
              int y = 0, int width = 0, int height = 0);

    // Gives the window a cursor whose image is a `size` × `size` square of the colour at its top left corner
    // in a 32 × 32 field, with the hot spot at (hotX, hotY).
    void squareCursor(std::uint32_t window, int size, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                      int hotX, int hotY);
    void warpPointer(int x, int y);

    std::vector<Monitor> monitors();
    // A monitor of our own over part of the screen; answers its id (the atom of `name`).
    std::uint32_t addMonitor(const std::string& name, int x, int y, int width, int height, bool primary);
    void removeMonitor(std::uint32_t id);

    void sync();

private:
    xcb_connection_t* connection_;
    std::uint32_t root_;
    std::uint32_t gc_ = 0;
};

} // namespace tovi::testing
