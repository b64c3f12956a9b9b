/*
 * Exercises the X11 screen backend against the shared display and against private servers drawn on
 * by an XClient: listing monitors, choosing the main one, capturing scaled I420 pictures only when
 * the screen or the pointer changes, and stopping with a reason when a monitor or the server goes
 * away. Received gathers what a capture's handlers report under a mutex and lets the test thread
 * wait for the next picture or for the stop reason. Colours are checked through the luma plane
 * within a small tolerance, at points far enough from colour borders that scaling does not blend
 * them.
 */
#include "Platform/Screen/X11Screen.hpp"

#include "PrivateXServer.hpp"
#include "XClient.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>

using namespace tovi::screen;
using tovi::media::I420Picture;
using tovi::testing::PrivateXServer;
using tovi::testing::XClient;

namespace {

// What a capture hands over, for the test thread to wait on. The time limit only stops a hung test.
class Received {
public:
    CaptureHandlers handlers() {
        // The picture handler keeps the picture and discards its second argument; both handlers
        // wake any waiting test thread.
        return {[this](std::shared_ptr<const I420Picture> picture, std::int64_t) {
                    std::lock_guard lock(mutex_);
                    pictures_.push_back(std::move(picture));
                    changed_.notify_all();
                },
                [this](std::string reason) {
                    std::lock_guard lock(mutex_);
                    stopped_ = std::move(reason);
                    changed_.notify_all();
                }};
    }

    std::shared_ptr<const I420Picture> next() {
        std::unique_lock lock(mutex_);
        // Waking on a stop as well as on a picture makes a capture that ends early fail at once
        // instead of after 30 s; pictures already queued are still handed out first.
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [this] { return !pictures_.empty() || stopped_; }) ||
            pictures_.empty()) {
            ADD_FAILURE() << "no picture came" << (stopped_ ? "; stopped: " + *stopped_ : "");
            return nullptr;
        }
        auto picture = pictures_.front();
        pictures_.pop_front();
        return picture;
    }

    std::string stopped() {
        std::unique_lock lock(mutex_);
        // Only the stop reason is awaited here; pictures still queued are left alone.
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_.has_value(); })) {
            ADD_FAILURE() << "the capture did not stop";
            return {};
        }
        return *stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const I420Picture>> pictures_;
    std::optional<std::string> stopped_;
};

int luma(const I420Picture& picture, int x, int y) {
    // Rows are stride(0) bytes apart, which may be more than the width, so the offset uses the
    // stride.
    return picture.plane(0)[y * picture.stride(0) + x];
}

// Lumas of solid colours in BT.709 video range.
constexpr int red = 63;
constexpr int green = 173;
constexpr int blue = 32;
constexpr int white = 235;
// The grey of a window filled with 128, 128, 128.
constexpr int grey = 126;

// For servers with a single monitor, whose id a capture needs.
Display only(Screen& screen) {
    auto displays = screen.displays();
    EXPECT_EQ(displays.size(), 1u);
    return displays.front();
}

} // namespace

TEST(X11Screen, ListsTheSharedServersMonitorAndCapturesTheMainDisplayAtOnce) {
    auto screen = makeX11Screen(tovi::testing::sharedDisplay());
    const auto displays = screen->displays();
    ASSERT_FALSE(displays.empty());
    for (const auto& display : displays) {
        EXPECT_NE(display.id, 0u);
        EXPECT_GT(display.width, 0);
        EXPECT_GT(display.height, 0);
    }
    const auto main = mainDisplay(displays);
    ASSERT_TRUE(main);
    Received received;
    // The picture comes back at the asked 320 × 180 whatever the monitor's size; the last field,
    // false, leaves the pointer out.
    auto capture = screen->capture(main->id, {320, 180, 30, false}, received.handlers());
    const auto picture = received.next();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 320);
    EXPECT_EQ(picture->height(), 180);
}

TEST(X11Screen, GivesAPictureForEachChangeAndNoneBetween) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;
    };
    // The second server starts with the MIT-SHM extension disabled, so the capture has to read
    // pictures without shared memory.
    const Case cases[] = {{"shared memory", {}}, {"plain GetImage", {"-extension", "MIT-SHM"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateXServer server(320, 240, c.serverArguments);
        XClient client(server.name());
        const auto window = client.window(0, 0, 320, 240);
        client.fill(window, 255, 0, 0);

        auto screen = makeX11Screen(server.name());
        Received received;
        auto capture = screen->capture(only(*screen).id, {160, 120, 60, false}, received.handlers());
        auto picture = received.next();
        ASSERT_TRUE(picture);
        // The screen is scaled by half to 160 × 120, so (80, 60) is the centre of the red window.
        EXPECT_NEAR(luma(*picture, 80, 60), red, 2);

        // The arguments after the colour are x, y, width and height: the left half turns blue,
        // which lies at picture x 0 to 79.
        client.fill(window, 0, 0, 255, 0, 0, 160, 240);
        picture = received.next();
        ASSERT_TRUE(picture);
        EXPECT_NEAR(luma(*picture, 20, 60), blue, 2);
        EXPECT_NEAR(luma(*picture, 140, 60), red, 2);

        // Had the capture repeated the unchanged screen meanwhile, that picture would come first.
        client.fill(window, 0, 255, 0, 160, 0, 160, 240);
        picture = received.next();
        ASSERT_TRUE(picture);
        EXPECT_NEAR(luma(*picture, 20, 60), blue, 2);
        EXPECT_NEAR(luma(*picture, 140, 60), green, 2);
        capture->stop();
    }
}

TEST(X11Screen, KeepsUpWithDrawingThatNeverPauses) {
    PrivateXServer server(320, 240);
    XClient client(server.name());
    const auto window = client.window(0, 0, 320, 240);
    client.fill(window, 255, 0, 0);
    auto screen = makeX11Screen(server.name());
    Received received;
    // The first picture is awaited before drawing, so the loop below only sees changes made after
    // the capture started.
    auto capture = screen->capture(only(*screen).id, {160, 120, 240, false}, received.handlers());
    ASSERT_TRUE(received.next());
    // Changes that come while the capture waits for the server's answers must not wait for yet another
    // change: after the last one, a picture of it comes.
    for (int step = 0; step < 300; ++step) {
        // Each step fills a 20-pixel strip at a shifting place with a different red, giving a
        // stream of changes with no pause.
        client.fill(window, static_cast<std::uint8_t>(step), 0, 255, (step * 7) % 300, 0, 20, 240);
    }
    client.fill(window, 0, 255, 0);
    // Pictures of the strips in between are skipped; if the last, all-green change were missed,
    // next() would fail after its 30 s wait.
    for (;;) {
        const auto picture = received.next();
        ASSERT_TRUE(picture);
        if (std::abs(luma(*picture, 80, 60) - green) <= 2 && std::abs(luma(*picture, 150, 60) - green) <= 2) {
            break;
        }
    }
}

TEST(X11Screen, CapturesAMonitorAtItsPlaceAndIgnoresChangesOutsideIt) {
    PrivateXServer server(320, 240);
    XClient client(server.name());
    const auto window = client.window(0, 0, 320, 240);
    client.fill(window, 128, 128, 128);
    // A monitor over the screen's right half; its picture is asked at the monitor's own 160 × 240,
    // so one pixel maps to one pixel.
    const auto right = client.addMonitor("TOVI-RIGHT", 160, 0, 160, 240, false);

    auto screen = makeX11Screen(server.name());
    Received received;
    auto capture = screen->capture(right, {160, 240, 60, false}, received.handlers());
    auto picture = received.next();
    ASSERT_TRUE(picture);
    EXPECT_NEAR(luma(*picture, 80, 120), grey, 2);

    // Had this change made a picture, it would come first and still be grey at x 60, failing the
    // check below.
    client.fill(window, 255, 0, 0, 0, 0, 160, 240);      // outside: no picture
    // Screen x 200 to 239 is monitor x 40 to 79, so the picture's x 60 falls inside it.
    client.fill(window, 255, 255, 255, 200, 0, 40, 240); // inside, at x 40 to 79 of the monitor
    picture = received.next();
    ASSERT_TRUE(picture);
    EXPECT_NEAR(luma(*picture, 60, 120), white, 2);
    EXPECT_NEAR(luma(*picture, 10, 120), grey, 2) << "the monitor's left edge is the screen's x 160";
    EXPECT_NEAR(luma(*picture, 120, 120), grey, 2);
}

TEST(X11Screen, TheMainDisplayIsThePrimaryMonitorElseTheFirst) {
    PrivateXServer server(320, 240);
    XClient client(server.name());
    auto screen = makeX11Screen(server.name());

    const auto alone = screen->displays();
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].width, 320);
    EXPECT_EQ(alone[0].height, 240);
    // With no monitors added, the only display covers the whole 320 × 240 screen and is the main
    // one.
    EXPECT_EQ(mainDisplay(alone), alone[0]);

    client.addMonitor("TOVI-LEFT", 0, 0, 160, 240, false);
    // The second monitor added is the primary one, though it comes later in the list.
    const auto right = client.addMonitor("TOVI-RIGHT", 160, 0, 160, 120, true);
    const auto displays = screen->displays();
    // The two added monitors join the display already listed rather than replacing it.
    ASSERT_EQ(displays.size(), 3u);
    const auto main = mainDisplay(displays);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->id, right);
    EXPECT_EQ(main->width, 160);
    EXPECT_EQ(main->height, 120);
    EXPECT_TRUE(main->primary);
    // An empty list has no main display.
    EXPECT_FALSE(mainDisplay({}));
}

TEST(X11Screen, AMonitorThatGoesAwayStopsItsCapture) {
    PrivateXServer server(320, 240);
    XClient client(server.name());
    const auto left = client.addMonitor("TOVI-LEFT", 0, 0, 160, 240, false);
    auto screen = makeX11Screen(server.name());
    Received received;
    auto capture = screen->capture(left, {160, 240, 30, false}, received.handlers());
    ASSERT_TRUE(received.next());
    client.removeMonitor(left);
    // The stop reason names the monitor by the id that was asked for.
    EXPECT_EQ(received.stopped(), "display " + std::to_string(left) + " is not there");
}

TEST(X11Screen, AServerThatGoesAwayStopsTheCapture) {
    PrivateXServer server(320, 240);
    auto screen = makeX11Screen(server.name());
    Received received;
    auto capture = screen->capture(only(*screen).id, {160, 120, 30, true}, received.handlers());
    ASSERT_TRUE(received.next());
    // Killing the server cuts the connection under a running capture.
    server.kill();
    EXPECT_EQ(received.stopped(), "the connection to the X server was lost");
}

TEST(X11Screen, AnUnreachableServerOrAnUnknownDisplayIsAScreenError) {
    // A display number that Xvfb's -displayfd, which takes the lowest free one, does not reach.
    const std::string gone = ":64999";
    auto missing = makeX11Screen(gone);
    try {
        // The error comes from listing displays, not from makeX11Screen itself.
        missing->displays();
        ADD_FAILURE() << "a server that is gone was listed";
    } catch (const ScreenError& error) {
        EXPECT_EQ(std::string(error.what()), "no X server answers at \"" + gone + "\"");
    }

    PrivateXServer server(64, 64);
    auto screen = makeX11Screen(server.name());
    Received received;
    try {
        // No display has id 7 on this server, so capture refuses it at once instead of reporting
        // through the stop handler.
        screen->capture(7, {64, 64, 30, false}, received.handlers());
        ADD_FAILURE() << "display 7 was captured";
    } catch (const ScreenError& error) {
        EXPECT_EQ(std::string(error.what()), "display 7 is not there");
    }

    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    try {
        // With no name given, the screen looks for the display in DISPLAY, so unsetting it is
        // enough to make listing fail.
        makeX11Screen()->displays();
        ADD_FAILURE() << "a screen was found without DISPLAY";
    } catch (const ScreenError& error) {
        EXPECT_EQ(std::string(error.what()), "DISPLAY is not set");
    }
    // DISPLAY is put back so that later tests in the same process can still reach the shared
    // server.
    if (!saved.empty()) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

TEST(X11Screen, DrawsThePointerAtItsHotSpotAndFollowsItsMoves) {
    PrivateXServer server(320, 240);
    XClient client(server.name());
    const auto window = client.window(0, 0, 320, 240);
    client.fill(window, 255, 255, 255);
    // An 8-pixel red square at the top left of a 32-pixel cursor whose hot spot is at (16, 12).
    client.squareCursor(window, 8, 255, 0, 0, 16, 12);
    client.warpPointer(100, 80);

    auto screen = makeX11Screen(server.name());
    const auto id = only(*screen).id;
    {
        Received received;
        auto capture = screen->capture(id, {320, 240, 60, true}, received.handlers());
        auto picture = received.next();
        ASSERT_TRUE(picture);
        // The offset of 4 samples the square's middle, away from edges that anti-aliasing or
        // conversion may blur.
        EXPECT_NEAR(luma(*picture, 84 + 4, 68 + 4), red, 3)
            << "the square starts at the pointer minus the hot spot";
        // Just past the square's corner, where the pointer itself sits, the window's white shows.
        EXPECT_NEAR(luma(*picture, 100 + 4, 80 + 4), white, 3);

        // A moved pointer alone makes a new picture.
        client.warpPointer(200, 150);
        picture = received.next();
        ASSERT_TRUE(picture);
        EXPECT_NEAR(luma(*picture, 184 + 4, 138 + 4), red, 3);
        EXPECT_NEAR(luma(*picture, 88, 72), white, 3);
    }
    Received received;
    auto capture = screen->capture(id, {320, 240, 60, false}, received.handlers());
    const auto picture = received.next();
    ASSERT_TRUE(picture);
    // The same screen without the pointer requested shows no square where the pointer last was.
    EXPECT_NEAR(luma(*picture, 184 + 4, 138 + 4), white, 3) << "no pointer unless asked";
}
