#include "Platform/Screen/X11Capture.hpp"

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/Media/PictureScaler.hpp"
#include "Platform/Screen/CursorOverlay.hpp"
#include "Platform/Screen/FrameGrid.hpp"
#include "Platform/Screen/SharedImage.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

namespace tovi::screen {

namespace {

// Pictures are read as 32-bit pixels, blue first in memory, which is what every true-colour screen of depth
// 24 or 32 on a little-endian machine gives.
void requireBgrx(const X11Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    const xcb_screen_t& screen = connection.screen();
    bool thirtyTwoBits = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen.root_depth) {
            thirtyTwoBits = it.data->bits_per_pixel == 32;
        }
    }
    bool rgb = false;
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            const auto& visual = *visuals.data;
            if (visual.visual_id == screen.root_visual) {
                rgb = visual.red_mask == 0xFF0000 && visual.green_mask == 0xFF00 && visual.blue_mask == 0xFF;
            }
        }
    }
    if (!thirtyTwoBits || !rgb || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        throw ScreenError("the screen's pixels are not 32-bit RGB");
    }
}

std::int64_t now() {
    return dispatch::MonotonicClock::shared().now();
}

class X11Capture final : public DisplayCapture {
public:
    X11Capture(std::unique_ptr<X11Connection> connection, Monitor monitor, const CaptureSettings& settings,
               CaptureHandlers handlers)
        : connection_(std::move(connection)), monitor_(monitor), cursor_(settings.cursor),
          handlers_(std::move(handlers)), pool_(settings.width, settings.height), grid_(settings.fps) {
        setFrameRate(settings.fps);
        xcb_connection_t* c = connection_->get();
        if (!connection_->has(&xcb_damage_id) || !connection_->has(&xcb_xfixes_id)) {
            throw ScreenError("the X server lacks the DAMAGE or XFIXES extension");
        }
        Reply<xcb_xfixes_query_version_reply_t> fixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        Reply<xcb_damage_query_version_reply_t> damage(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!fixes || !damage || fixes->major_version < 2) {
            throw ScreenError(connection_->lost() ? lostConnection
                                                  : "the X server's XFIXES is older than 2.0");
        }
        requireBgrx(*connection_);

        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        // Monitors that come, go or change size show up as a new root geometry or a RandR screen change.
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, &events);
        xcb_randr_select_input(c, connection_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        if (cursor_) {
            xcb_xfixes_select_cursor_input(c, connection_->root(),
                                           XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        attachImage();
        xcb_flush(c);

        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            throw ScreenError(std::string("no event descriptor: ") + std::strerror(errno));
        }
        thread_ = std::thread([this] {
            dispatch::nameThisThread("screen capture");
            try {
                run();
            } catch (const std::exception& error) {
                // Out of memory, or a size the scaler cannot take: the capture cannot go on.
                end(error.what());
            }
        });
    }

    ~X11Capture() override {
        stop();
        if (wake_ >= 0) {
            close(wake_);
        }
    }

    void setFrameRate(int fps) override {
        fps_.store(std::max(1, fps), std::memory_order_relaxed);
        signal();
    }

    void stop() override {
        stopping_.store(true, std::memory_order_release);
        signal();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    }

private:
    void signal() {
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
        }
    }

    std::size_t imageSize() const {
        return static_cast<std::size_t>(monitor_.display.width) *
               static_cast<std::size_t>(monitor_.display.height) * 4;
    }

    void attachImage() {
        image_.reset();
        if (connection_->has(&xcb_shm_id) && !plainOnly_) {
            image_ = std::make_unique<SharedImage>(*connection_, imageSize());
            if (!image_->attached()) {
                image_.reset();
                plainOnly_ = true;
            }
        }
    }

    enum class Grab { done, nothing, again, lost };

    bool inside(int x, int y) const {
        return x >= monitor_.x && x < monitor_.x + monitor_.display.width && y >= monitor_.y &&
               y < monitor_.y + monitor_.display.height;
    }

    void run() {
        std::int64_t nextPointerCheck = 0;
        // After a look that found nothing new on this monitor, the next look waits a frame interval too, so
        // that drawing elsewhere on the screen is not read at any rate.
        std::int64_t nextLook = 0;
        int fps = grid_.rate();
        bool damaged = false;
        bool forced = true; // the first picture comes at once, damage or not
        // A picture is owed to the next slot when the capture saw the change before that slot came, or was
        // still reading the last picture then: taking it later is the capture's own lateness, and the slots
        // it missed are made up (FrameGrid).
        std::int64_t changeSeen = INT64_MAX; // the start of the turn that saw a change not read yet, if any
        bool overran = false;                // the last read ended after the next slot
        int pointerX = INT_MIN;
        int pointerY = INT_MIN;
        xcb_connection_t* c = connection_->get();
        const std::uint8_t damageNotify =
            xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        const std::uint8_t cursorNotify =
            xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        const std::uint8_t screenChange =
            xcb_get_extension_data(c, &xcb_randr_id)->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;

        if (warmUp() == Grab::lost) {
            return end(lostConnection);
        }
        bool monitorsChanged = false;
        while (!stopping_.load(std::memory_order_acquire)) {
            if (monitorsChanged) {
                monitorsChanged = false;
                std::optional<Monitor> monitor;
                try {
                    monitor = findMonitor(*connection_, monitor_.display.id);
                } catch (const ScreenError& error) {
                    return end(error.what());
                }
                if (!monitor) {
                    return end("display " + std::to_string(monitor_.display.id) + " is not there");
                }
                if (monitor->x != monitor_.x || monitor->y != monitor_.y ||
                    monitor->display.width != monitor_.display.width ||
                    monitor->display.height != monitor_.display.height) {
                    monitor_ = *monitor;
                    attachImage();
                    if (warmUp() == Grab::lost) {
                        return end(lostConnection);
                    }
                    forced = true;
                }
            }

            if (const int wanted = fps_.load(std::memory_order_relaxed); wanted != fps) {
                fps = wanted;
                grid_.setRate(fps);
            }
            const std::int64_t interval = 1'000'000'000 / fps;
            std::int64_t time = now();
            if (cursor_ && time >= nextPointerCheck) {
                nextPointerCheck = time + interval;
                Reply<xcb_query_pointer_reply_t> pointer(
                    xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
                if (pointer && (pointer->root_x != pointerX || pointer->root_y != pointerY)) {
                    forced = forced || inside(pointer->root_x, pointer->root_y) || inside(pointerX, pointerY);
                    pointerX = pointer->root_x;
                    pointerY = pointer->root_y;
                }
            }
            if ((damaged || forced) && time >= std::max(grid_.next(), nextLook)) {
                const Grab result = grab(time, overran ? grid_.next() : std::min(changeSeen, time), forced);
                if (result == Grab::lost) {
                    return end(lostConnection);
                }
                damaged = false;
                forced = result == Grab::again;
                if (!forced) {
                    changeSeen = INT64_MAX;
                }
                overran = result == Grab::done && now() > grid_.next();
                nextLook = result == Grab::nothing ? time + interval : 0;
            }

            // Events last: waiting for the replies above may have read some into xcb's queue, where polling
            // the socket would not see them.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const std::uint8_t type = event->response_type & 0x7F;
                if (type == damageNotify) {
                    damaged = true;
                } else if (type == XCB_CONFIGURE_NOTIFY || type == screenChange) {
                    monitorsChanged = true;
                } else if (type == cursorNotify && cursor_ && inside(pointerX, pointerY)) {
                    forced = true;
                }
                std::free(event);
            }
            if ((damaged || forced) && changeSeen == INT64_MAX) {
                changeSeen = time;
            }
            if (connection_->lost()) {
                return end(lostConnection);
            }
            if (monitorsChanged) {
                continue;
            }

            std::int64_t wake = INT64_MAX;
            if (damaged || forced) {
                wake = std::max(grid_.next(), nextLook);
            }
            if (cursor_) {
                wake = std::min(wake, nextPointerCheck);
            }
            int timeout = -1;
            if (wake != INT64_MAX) {
                time = now();
                timeout = static_cast<int>(
                    std::clamp<std::int64_t>((wake - time + 999'999) / 1'000'000, 0, 60'000));
            }
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, timeout) > 0 && fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
            }
        }
    }

    // The first read into a new image makes the X server and this process fault its pages in, and the scaler
    // its buffers: a few frame intervals on a busy machine. A read that is thrown away does that before the
    // pictures start, so that the first ones do not come in a hurry to make up for it. The damage it takes
    // away does not matter: the picture after it is forced.
    Grab warmUp() {
        const std::int64_t time = now();
        return grab(time, time, true, false);
    }

    // Reads the monitor's picture, draws the pointer over it, scales it and hands it on (unless told not to),
    // unless only damage outside the monitor called for it (and nothing `forced` it). The picture was wanted
    // since `wantedSince`.
    Grab grab(std::int64_t time, std::int64_t wantedSince, bool forced, bool handOver = true) {
        xcb_connection_t* c = connection_->get();
        const auto& m = monitor_;
        const auto width = static_cast<std::uint16_t>(m.display.width);
        const auto height = static_cast<std::uint16_t>(m.display.height);
        // Taking the damage first means that drawing during the read counts for the next picture.
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        const auto regionCookie = xcb_xfixes_fetch_region(c, region_);
        xcb_shm_get_image_cookie_t sharedCookie{};
        xcb_get_image_cookie_t plainCookie{};
        if (image_) {
            sharedCookie = xcb_shm_get_image(c, connection_->root(), static_cast<std::int16_t>(m.x),
                                             static_cast<std::int16_t>(m.y), width, height, ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, image_->segment(), 0);
        } else {
            plainCookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(),
                                        static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y), width,
                                        height, ~0u);
        }
        xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
        if (cursor_) {
            cursorCookie = xcb_xfixes_get_cursor_image(c);
        }

        Reply<xcb_xfixes_fetch_region_reply_t> region(
            xcb_xfixes_fetch_region_reply(c, regionCookie, nullptr));
        bool touched = forced;
        if (region) {
            const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.get());
            const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
            for (int index = 0; index < count && !touched; ++index) {
                const auto& r = rectangles[index];
                touched = r.x < m.x + m.display.width && r.x + r.width > m.x &&
                          r.y < m.y + m.display.height && r.y + r.height > m.y;
            }
        }

        std::uint8_t* pixels = nullptr;
        Reply<xcb_get_image_reply_t> plain;
        if (image_) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, sharedCookie, &error));
            std::free(error);
            if (reply) {
                pixels = image_->data();
            }
        } else {
            plain.reset(xcb_get_image_reply(c, plainCookie, nullptr));
            if (plain && static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) >= imageSize()) {
                pixels = xcb_get_image_data(plain.get());
            }
        }
        Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
        if (cursor_) {
            cursor.reset(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr));
        }
        if (connection_->lost()) {
            return Grab::lost;
        }
        if (pixels == nullptr) {
            if (image_) {
                // The server would not write into shared memory after all: read plainly from now on.
                plainOnly_ = true;
                image_.reset();
                return Grab::again;
            }
            return Grab::nothing;
        }
        if (!touched) {
            return Grab::nothing;
        }
        const int stride = m.display.width * 4;
        if (cursor) {
            drawCursor(pixels, stride, m.display.width, m.display.height,
                       xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width, cursor->height,
                       cursor->x - cursor->xhot - m.x, cursor->y - cursor->yhot - m.y);
        }
        auto picture = pool_.take();
        scaler_.scale(pixels, stride, m.display.width, m.display.height, *picture);
        if (handOver) {
            handlers_.picture(std::move(picture), grid_.take(time, wantedSince));
        }
        return Grab::done;
    }

    void end(const std::string& reason) {
        if (!stopping_.load(std::memory_order_acquire)) {
            handlers_.stopped(reason);
        }
    }

    std::unique_ptr<X11Connection> connection_;
    Monitor monitor_;
    bool cursor_;
    CaptureHandlers handlers_;
    media::I420PicturePool pool_;
    media::PictureScaler scaler_;
    std::unique_ptr<SharedImage> image_;
    bool plainOnly_ = false;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    FrameGrid grid_; // on the capture's thread only
    std::atomic<int> fps_{1};
    std::atomic<bool> stopping_{false};
    int wake_ = -1;
    std::thread thread_;
};

} // namespace

std::unique_ptr<DisplayCapture> makeX11Capture(std::unique_ptr<X11Connection> connection, Monitor monitor,
                                               const CaptureSettings& settings, CaptureHandlers handlers) {
    return std::make_unique<X11Capture>(std::move(connection), monitor, settings, std::move(handlers));
}

} // namespace tovi::screen
