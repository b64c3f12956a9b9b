/*
 * Runs the probe: checks permission, finds the camera device with its sink and source streams,
 * opens and starts the source as an app would, then feeds a solid picture into the sink and polls
 * the reader until the centre pixel shows the fed colour or time runs out. Each outcome prints one
 * line and returns a status. 0 means the colour came back and 1 means the device or a stream is
 * missing. 2 means reading, starting or feeding failed or the colour never came, and 3 means
 * permission is lacking.
 */
#include "ToviCameraHelper/CameraProbe.hpp"

#include "ToviCameraCore/ProbePicture.hpp"
#include "ToviCameraHelper/CameraFeed.hpp"

#include <optional>

namespace tovi::camera {

using cameraclient::CameraPermission;

namespace {

// Called only for a permission other than authorized, so every value not listed, unknown included,
// reads as "unknown".
std::string permissionWord(CameraPermission permission) {
    switch (permission) {
    case CameraPermission::notDetermined:
        return "not asked";
    case CameraPermission::restricted:
        return "restricted";
    case CameraPermission::denied:
        return "denied";
    default:
        return "unknown";
    }
}

} // namespace

CameraProbe::CameraProbe(double seconds, cameraclient::CameraSystem& system, CameraPermission permission,
                         const dispatch::Clock& clock, Sleep sleep, Print print, Say say)
    : seconds_(seconds), system_(system), permission_(permission), clock_(clock), sleep_(std::move(sleep)),
      print_(std::move(print)), say_(std::move(say)) {}

std::vector<std::uint8_t> CameraProbe::solidFrame() {
    // 1280 × 720 × 4 = 3,686,400 bytes, one BGRA pixel after another with no row padding.
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t at = 0; at < picture.size(); at += 4) {
        // The low byte of fedColour goes first. This is the same split run() applies to the centre
        // pixel it reads back, so fed and seen colours compare byte for byte.
        picture[at] = ProbePicture::fedColour & 0xFF;
        picture[at + 1] = (ProbePicture::fedColour >> 8) & 0xFF;
        picture[at + 2] = (ProbePicture::fedColour >> 16) & 0xFF;
        picture[at + 3] = 0xFF;
    }
    return picture;
}

int CameraProbe::run() {
    if (permission_ != CameraPermission::authorized) {
        print_("probe skipped: this process may not read cameras (Camera permission " +
               permissionWord(permission_) + ")");
        // Returned before the camera system is touched at all.
        return 3;
    }
    const auto device = CameraFeed::device(system_, CameraFeed::deviceName);
    if (!device) {
        print_("probe failed: Tovi Camera isn't installed or allowed");
        return 1;
    }
    const auto sink = CameraFeed::stream(system_, CameraStreamRole::sink, *device, say_);
    const auto source = CameraFeed::stream(system_, CameraStreamRole::source, *device, say_);
    if (!sink || !source) {
        print_("probe failed: Tovi Camera has no source or input stream (" +
               CameraFeed::describeStreams(system_, *device) + ")");
        return 1;
    }
    std::unique_ptr<cameraclient::SourceReader> reader;
    // The reader is opened before the source starts; a nonzero status or a missing reader both
    // fail.
    const auto readStatus = system_.readSource(*device, *source, reader);
    if (readStatus != 0 || !reader) {
        print_("probe failed: can't read the camera (" + std::to_string(readStatus) + ")");
        return 2;
    }
    const auto startStatus = system_.startStream(*device, *source);
    if (startStatus != 0) {
        print_("probe failed: can't start the camera (" + std::to_string(startStatus) + ")");
        return 2;
    }
    CameraFeed feed(width, height, system_, say_,
                    [this] { return static_cast<std::uint64_t>(clock_.now()); });
    // From here on, every return must stop the source that was started above.
    const auto stopSource = [&] { system_.stopStream(*device, *source); };
    if (!feed.start(*device, *sink, false)) {
        print_("probe failed: can't feed the camera");
        // The feed never started, so only the source needs stopping.
        stopSource();
        return 2;
    }
    feed.setConnected(CameraFeed::Connection{*device, *sink});
    const std::vector<std::uint8_t> picture = solidFrame();
    // Seconds become nanoseconds, e.g. 2.5 s adds 2,500,000,000 ns to now.
    const std::int64_t deadline = clock_.now() + static_cast<std::int64_t>(seconds_ * 1e9);
    std::optional<ProbePicture> last;
    while (clock_.now() < deadline) {
        // One picture goes into the sink on each round, whether or not earlier ones came out.
        feed.enqueue(picture);
        for (const cameraclient::SeenPicture& seen : reader->takeWaiting()) {
            // Pictures that are not 32BGRA, or whose centre could not be read, are skipped and
            // never become `last`.
            if (!seen.bgra || !seen.centre) {
                continue;
            }
            const std::uint32_t colour = *seen.centre;
            const ProbePicture shows =
                ProbePicture::of(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, tolerance);
            if (shows.kind() == ProbePicture::Kind::fed) {
                print_("probe ok " + std::to_string(seen.width) + " " + std::to_string(seen.height));
                feed.stop();
                stopSource();
                return 0;
            }
            // Keeps the latest readable picture that did not match, to describe it in the failure
            // line.
            last = shows;
        }
        // 1,000,000,000 / 30 = 33,333,333 ns, about thirty rounds a second.
        sleep_(std::chrono::nanoseconds(1'000'000'000 / 30));
    }
    // "no frames" when no readable 32BGRA picture came out before the deadline.
    print_("probe failed: " + (last ? last->description() : std::string("no frames")));
    feed.stop();
    stopSource();
    return 2;
}

} // namespace tovi::camera
