// Prints the id of the main display of the X server that DISPLAY names, as ToviCapture's --display takes it.

#include "Platform/Screen/X11Screen.hpp"

#include <cstdio>

int main() {
    try {
        const auto main = tovi::screen::mainDisplay(tovi::screen::makeX11Screen()->displays());
        if (!main) {
            std::fprintf(stderr, "no display\n");
            return 1;
        }
        std::printf("%u %dx%d\n", main->id, main->width, main->height);
        return 0;
    } catch (const tovi::screen::ScreenError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
