/*
 * Runs the ToviCapture program as a subprocess against X displays and checks it from outside. It
 * checks command-line errors, status codes, the one-line messages on standard error, and the FLV
 * stream written to standard output or a TCP connection. Streams are read with readUntil into an
 * FlvStream, checked for structure and decodability by expectCleanStream, and probed with ffprobe.
 * MovingContent gives the shared screen changing content to capture, and the self test gets a
 * private X server of its own.
 */
#include "FlvStream.hpp"
#include "PrivateXServer.hpp"
#include "Subprocess.hpp"
#include "TcpListener.hpp"
#include "TemporaryDirectory.hpp"
#include "VideoCheck.hpp"
#include "XClient.hpp"

#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tovi::testing;

namespace {

// Bundles arguments and extra environment variables; every other Subprocess option keeps its
// default unless the caller sets it afterwards.
Subprocess::Options options(std::vector<std::string> arguments,
                            std::map<std::string, std::string> environment = {}) {
    Subprocess::Options options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    return options;
}

std::string capturePath() {
    return programPath("ToviCapture");
}

// The primary monitor's id on the shared display, else the first monitor's; at(0) throws when the
// display reports no monitors.
std::string mainDisplayId() {
    XClient client(sharedDisplay());
    const auto monitors = client.monitors();
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            return std::to_string(monitor.id);
        }
    }
    return std::to_string(monitors.at(0).id);
}

// Extras go after the full stream arguments, so a case can repeat an option such as --fps to get
// the "given twice" error.
std::vector<std::string> streamArguments(std::initializer_list<std::string> extra = {}) {
    std::vector<std::string> arguments{"--display", mainDisplayId(), "--width", "640",
                                       "--height",  "360",           "--fit",   "--fps",
                                       "30",        "--bitrate",     "2000000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// A window of moving content on the shared screen, for as long as the object lives.
class MovingContent {
public:
    explicit MovingContent(const std::string& geometry)
        : process_(TOVI_MOVING_CONTENT, options({"--geometry", geometry}, {{"DISPLAY", sharedDisplay()}})) {
        // Blocks until the helper prints ready, so the content exists before any capture starts.
        EXPECT_EQ(process_.readOutputLine(), "ready");
    }

private:
    Subprocess process_;
};

// Reads the stream from `descriptor` until `enough` says so, the stream ends or the limit (which only stops a
// hung test) passes.
bool readUntil(int descriptor, FlvStream& stream, const std::function<bool(const FlvStream&)>& enough) {
    // Sixty seconds for the whole call, not per read; each poll waits only for what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!enough(stream)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{descriptor, POLLIN, 0};
        // A timeout or a poll failure answers false, and callers assert on that.
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        // End of stream or a read error stops reading; the answer is then whether what arrived was
        // enough.
        if (got <= 0) {
            return enough(stream);
        }
        stream.add(std::string(buffer, static_cast<std::size_t>(got)));
    }
    return true;
}

void readToEnd(int descriptor, FlvStream& stream) {
    // The predicate never holds, so this reads until end of stream or the 60 s limit, and ignores
    // which came first.
    readUntil(descriptor, stream, [](const FlvStream&) { return false; });
}

// What ffprobe reads of a file: codec, width, height and frames counted by decoding.
std::string probe(const std::vector<std::string>& format, const std::string& bytes,
                  TemporaryDirectory& directory) {
    // Written to a file named stream, which each call in the same directory replaces.
    const auto path = directory / "stream";
    std::ofstream(path, std::ios::binary) << bytes;
    // format goes first so options such as -f hevc apply to the input. -count_frames makes
    // nb_read_frames a count of decoded frames, and csv=p=0 prints bare values such as
    // "h264,640,360,57".
    std::vector<std::string> arguments = format;
    arguments.insert(arguments.end(),
                     {"-count_frames", "-select_streams", "v", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path.string()});
    return ffprobe(arguments);
}

void expectCleanStream(const FlvStream& stream, const std::string& codec) {
    EXPECT_TRUE(stream.headerValid());
    EXPECT_FALSE(stream.broken());
    ASSERT_FALSE(stream.tags().empty());
    EXPECT_TRUE(stream.tags().front().sequenceHeader());
    EXPECT_EQ(stream.sequenceHeaders(), 1u) << "bit rate and frame rate change without a new sequence header";
    std::uint32_t last = 0;
    bool first = true;
    for (const auto& tag : stream.tags()) {
        EXPECT_EQ(tag.type, 9);
        if (!tag.sequenceHeader()) {
            // Only frames are compared: sequence headers are skipped, and the first frame has
            // nothing before it.
            EXPECT_TRUE(first || tag.milliseconds > last) << "times increase strictly";
            last = tag.milliseconds;
            first = false;
        }
    }
    int errors = 0;
    // Every frame must decode, so decodeStream's count must equal the number of frame tags.
    EXPECT_EQ(decodeStream(stream, codec, errors), stream.frames());
    EXPECT_EQ(errors, 0);
}

} // namespace

// Each bad command line must end with status 1, write exactly its one ERROR line, and write
// nothing to standard output. The --fps case repeats an option of streamArguments, and the
// --selftest case still needs --height.
TEST(ToviCapture, RefusesABadCommandLineBeforeCapturing) {
    struct Case {
        std::vector<std::string> arguments;
        const char* line;
    };
    const Case cases[] = {
        {{}, "ERROR --display is missing"},
        {{"--fit", "--fit"}, "ERROR --fit is given twice"},
        {streamArguments({"--fps"}), "ERROR --fps is given twice"},
        {{"--selftest", "--width", "640"}, "ERROR --height is missing"},
        {streamArguments({"--out", "tcp://localhost:5000"}),
         "ERROR --out tcp://localhost:5000 is not stdout or tcp://127.0.0.1:<port>"},
    };
    for (const auto& c : cases) {
        const auto result = Subprocess::run(capturePath(), options(c.arguments));
        EXPECT_EQ(result.status, 1) << c.line;
        EXPECT_EQ(result.error, std::string(c.line) + "\n");
        EXPECT_TRUE(result.output.empty());
    }
}

TEST(ToviCapture, SaysWhenItCannotConnect) {
    // The listener exists only to get a free port; closing it makes the program's connection
    // attempt refused.
    TcpListener listener;
    const auto port = std::to_string(listener.port());
    listener.close();
    const auto result =
        Subprocess::run(capturePath(), options(streamArguments({"--out", "tcp://127.0.0.1:" + port})));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "ERROR no connection to 127.0.0.1:" + port + ": Connection refused\n");
}

// Status 2 with one STOPPED line in three ways: no X server at DISPLAY, a display id the screen
// lacks, and an X server killed after capture began.
TEST(ToviCapture, StopsWithStatus2WhenTheScreenCannotBeRecordedOrGoesAway) {
    // A display number that Xvfb's -displayfd, which takes the lowest free one, does not reach.
    const std::string gone = ":64999";
    {
        // Standard input stays open, so only the capture can end the program.
        Subprocess process(capturePath(), options(streamArguments(), {{"DISPLAY", gone}}));
        EXPECT_EQ(process.readErrorLine(),
                  "STOPPED the screen can't be recorded: no X server answers at \"" + gone + "\"");
        EXPECT_EQ(process.wait(), 2);
    }
    {
        Subprocess process(capturePath(), options({"--display", "7", "--width", "640", "--height", "360",
                                                   "--fps", "30", "--bitrate", "1000000"}));
        EXPECT_EQ(process.readErrorLine(), "STOPPED display 7 is not there");
        EXPECT_EQ(process.wait(), 2);
    }
    {
        PrivateXServer server(320, 240);
        XClient client(server.name());
        const auto id = std::to_string(client.monitors().at(0).id);
        Subprocess process(capturePath(), options({"--display", id, "--width", "320", "--height", "240",
                                                   "--fps", "30", "--bitrate", "1000000"},
                                                  {{"DISPLAY", server.name()}}));
        EXPECT_EQ(process.readErrorLine(), "READY width=320 height=240 codec=h264");
        // Killing the private server only after READY makes the loss happen mid-capture.
        server.kill();
        EXPECT_EQ(process.readErrorLine(), "STOPPED the connection to the X server was lost");
        EXPECT_EQ(process.wait(), 2);
    }
}

// Exercises the controls while streaming to standard output. "clock" answers a CLOCK line of
// digits, and the keyframe command and SIGUSR1 each add one key frame. Changing fps and bitrate
// must leave a single sequence header, and closing standard input ends the program with status 0.
TEST(ToviCapture, StreamsH264ToStandardOutputAndFollowsItsCommandsAndSignals) {
    MovingContent content("480x270+0+0");
    // No key frame by the interval while the test runs, however slowly.
    Subprocess process(capturePath(), options(streamArguments({"--keyframe-interval", "3600"})));
    EXPECT_EQ(process.readErrorLine(), "READY width=640 height=360 codec=h264");
    process.write("clock\n");
    const auto clock = process.readErrorLine();
    ASSERT_TRUE(clock);
    // After the "CLOCK " prefix there must be at least one character, and only digits.
    EXPECT_TRUE(clock->starts_with("CLOCK ") && clock->size() > 6 &&
                clock->find_first_not_of("0123456789", 6) == std::string::npos)
        << *clock;

    FlvStream stream;
    const int out = process.standardOutput();
    ASSERT_TRUE(readUntil(out, stream, [](const FlvStream& s) { return s.frames() >= 5; }));
    // Only the first frame is key at this point; the 3600 s interval keeps forced key frames out
    // of the test's time.
    EXPECT_EQ(stream.keyFrames(), 1u);
    process.write("keyframe\n");
    ASSERT_TRUE(readUntil(out, stream, [](const FlvStream& s) { return s.keyFrames() >= 2; }));
    process.signal(SIGUSR1);
    ASSERT_TRUE(readUntil(out, stream, [](const FlvStream& s) { return s.keyFrames() >= 3; }));
    process.write("fps 15\nbitrate 500000\n");
    const std::size_t before = stream.frames();
    // Twenty more frames after the rate changes; expectCleanStream later checks that they brought
    // no new sequence header.
    ASSERT_TRUE(readUntil(out, stream, [before](const FlvStream& s) { return s.frames() >= before + 20; }));

    // The end of standard input ends the program at once, even while pictures are written.
    process.closeStandardInput();
    EXPECT_EQ(process.wait(), 0);
    readToEnd(out, stream);
    EXPECT_EQ(stream.keyFrames(), 3u) << "no key frame but the first and the two asked for";
    expectCleanStream(stream, "h264");
    TemporaryDirectory directory;
    // ffprobe must see H.264 at 640x360 and decode exactly as many frames as the stream has frame
    // tags.
    EXPECT_EQ(probe({}, stream.whole(), directory), "h264,640,360," + std::to_string(stream.frames()) + "\n");
}

TEST(ToviCapture, StreamsHevcOverTcpUntilSigterm) {
    MovingContent content("480x270+500+0");
    TcpListener listener;
    Subprocess process(capturePath(),
                       options(streamArguments({"--codec", "hevc", "--out",
                                                "tcp://127.0.0.1:" + std::to_string(listener.port())})));
    // The program connects before READY is read, so accept comes first.
    const int socket = listener.accept();
    ASSERT_GE(socket, 0);
    EXPECT_EQ(process.readErrorLine(), "READY width=640 height=360 codec=hevc");
    FlvStream stream;
    ASSERT_TRUE(readUntil(socket, stream, [](const FlvStream& s) { return s.frames() >= 20; }));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
    readToEnd(socket, stream);
    close(socket);
    EXPECT_TRUE(process.readAllOutput().empty()) << "the stream goes to the connection only";

    // 0x90 is the extended first byte with packet type 0, the sequence header.
    EXPECT_EQ(stream.tags().front().first, 0x90);
    expectCleanStream(stream, "hevc");
    TemporaryDirectory directory;
    // ffprobe is given the HEVC data as a raw Annex B file built from the hvcC parameter sets and
    // the frames, with -f hevc, instead of the FLV bytes.
    const auto annexB = hevcAnnexB(stream);
    EXPECT_EQ(probe({"-f", "hevc"}, std::string(annexB.begin(), annexB.end()), directory),
              "hevc,640,360," + std::to_string(stream.frames()) + "\n");
}

// Losing the reader must end the program with status 0 and no ERROR line, both when the TCP peer
// closes after three frames and when head closes the pipe after 3000 bytes.
TEST(ToviCapture, EndsQuietlyWhenTheReaderGoesAway) {
    MovingContent content("320x180+0+300");
    {
        TcpListener listener;
        Subprocess process(
            capturePath(),
            options(streamArguments({"--out", "tcp://127.0.0.1:" + std::to_string(listener.port())})));
        const int socket = listener.accept();
        ASSERT_GE(socket, 0);
        FlvStream stream;
        ASSERT_TRUE(readUntil(socket, stream, [](const FlvStream& s) { return s.frames() >= 3; }));
        close(socket);
        EXPECT_EQ(process.wait(), 0);
        const std::string error = process.readAllError();
        EXPECT_EQ(error.find("ERROR"), std::string::npos) << error;
    }
    {
        // Standard output closed by its reader; the shell reports the program's status.
        std::string command = "'" + capturePath() + "'";
        for (const auto& argument : streamArguments()) {
            command += " '" + argument + "'";
        }
        Subprocess process(
            "/bin/bash",
            options({"-c", command + " | head -c 3000 >/dev/null; echo \"status ${PIPESTATUS[0]}\" >&2"}));
        std::string lines;
        while (auto line = process.readErrorLine()) {
            lines += *line + "\n";
        }
        EXPECT_EQ(process.wait(), 0);
        EXPECT_TRUE(lines.ends_with("status 0\n")) << lines;
        EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
    }
}

TEST(ToviCapture, AnOutputThatFailsOtherwiseIsAnError) {
    // exec replaces the shell with the program, so wait() sees the program's own status; writes to
    // /dev/full fail with ENOSPC.
    std::string command = "exec '" + capturePath() + "'";
    for (const auto& argument : streamArguments()) {
        command += " '" + argument + "'";
    }
    Subprocess process("/bin/bash", options({"-c", command + " >/dev/full"}));
    std::string last;
    while (auto line = process.readErrorLine()) {
        // Only the last line of standard error is kept; earlier ones such as READY are passed
        // over.
        last = *line;
    }
    EXPECT_EQ(last, "ERROR output failed: No space left on device");
    EXPECT_EQ(process.wait(), 1);
}

TEST(ToviCapture, InputAtItsEndFromTheStartEndsTheProgram) {
    // With pipeStandardInput off, the program must still end with status 0 on its own.
    const auto result = Subprocess::run(capturePath(), [] {
        auto o = options(streamArguments());
        o.pipeStandardInput = false;
        return o;
    }());
    EXPECT_EQ(result.status, 0);

    // With descriptor 0 closed at the start, the connection must not take its place.
    TcpListener listener;
    auto closed = options(streamArguments({"--out", "tcp://127.0.0.1:" + std::to_string(listener.port())}));
    closed.closeStandardInput = true;
    Subprocess process(capturePath(), closed);
    const int socket = listener.accept();
    EXPECT_GE(socket, 0);
    // The program still ends by itself with status 0 after it has connected.
    EXPECT_EQ(process.wait(), 0);
    if (socket >= 0) {
        close(socket);
    }
}

TEST(ToviCapture, TheSelfTestPassesOnTheScreenAndSaysWhatFailed) {
    // Its checks allow 500 ms from the key-frame request to the key frame, so the passing runs get a small
    // screen of their own rather than the shared one that the other tests keep busy.
    PrivateXServer server(640, 360);
    struct Case {
        std::vector<std::string> arguments;
        std::string display;
        const char* start;
        int status;
    };
    // Two passing runs use the private 640x360 screen, H.264 at full size and HEVC at 320x180. One
    // failing run asks the shared screen for display 7 and must exit 1. lowlatency must read 1 for
    // H.264 and 0 for HEVC.
    const Case cases[] = {
        {{"--selftest"}, server.name(), "SELFTEST OK size=640x360 lowlatency=1 codec=h264 frames=", 0},
        {{"--selftest", "--codec", "hevc", "--width", "320", "--height", "180"},
         server.name(),
         "SELFTEST OK size=320x180 lowlatency=0 codec=hevc frames=",
         0},
        {{"--selftest", "--display", "7"},
         sharedDisplay(),
         "SELFTEST FAILED stopped(\"display 7 is not there\")",
         1},
    };
    for (const auto& c : cases) {
        // Labels each case by its second and last argument, such as "--codec 180" or "--display
        // 7", or by "--selftest" alone.
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] + " " + c.arguments.back() : c.arguments[0]);
        // Standard input stays open: the self test does not read it.
        Subprocess process(capturePath(), options(c.arguments, {{"DISPLAY", c.display}}));
        const auto line = process.readErrorLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with(c.start)) << *line;
        EXPECT_EQ(process.wait(), c.status) << *line;
        EXPECT_TRUE(process.readAllOutput().empty());
        // Standard output stays empty, and nothing follows the one line on standard error.
        EXPECT_TRUE(process.readAllError().empty()) << "one line only";
    }
}
