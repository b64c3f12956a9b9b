#include "ToviCapture/Program.hpp"

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/SignalSource.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/InputReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "Platform/Screen/X11Screen.hpp"
#include "ToviCapture/DescriptorOutput.hpp"
#include "ToviCapture/Encoder.hpp"
#include "ToviCapture/ScreenCapture.hpp"
#include "ToviCapture/SelfTest.hpp"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace tovi::capture {

namespace {

process::EndLatch& latch() {
    static process::EndLatch theLatch;
    return theLatch;
}

void say(const std::string& line) {
    process::LineWriter::standardError().write(line);
}

[[noreturn]] void end(int status, const std::string& line) {
    latch().end(status, process::LineWriter::standardError(), line);
}

// Standard input, read on the main queue's loop: every command goes to the capture queue in the order of
// the lines; the end of the input (or a read that fails) ends the program at once.
process::InputReader::Handlers commandHandlers(const std::shared_ptr<ScreenCapture>& capture) {
    auto lines = std::make_shared<CommandLines>();
    return {
        [capture, lines](std::span<const std::byte> bytes) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
            for (const Command& command : lines->feed(std::span(data, bytes.size()))) {
                capture->command(command);
            }
        },
        [] { latch().end(0); },
    };
}

} // namespace

void runProgram(int argc, char** argv) {
    process::reopenClosedStandardDescriptors();
    // Before any thread exists, so that every thread, the libraries' included, leaves them to the sources.
    dispatch::SignalSource::block({SIGUSR1, SIGTERM});
    process::ignoreSigpipe();

    dispatch::MainQueue mainQueue;
    std::shared_ptr<ScreenCapture> capture;
    dispatch::SignalSource keyframeAsked(mainQueue, SIGUSR1, [&capture] {
        if (capture) {
            capture->command(Command::keyframe());
        }
    });

    Arguments arguments;
    try {
        arguments = Arguments::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ArgumentError& error) {
        end(1, "ERROR " + error.message());
    }

    auto screen = screen::makeX11Screen();
    dispatch::SerialQueue captureQueue("now.zentorvik.capture");

    if (arguments.selfTest) {
        // The self test keeps SIGTERM's default action: it reads no input and ends by itself.
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
        auto selfTest = SelfTest::make(arguments, *screen, Encoder::maker(), captureQueue, mainQueue,
                                       [](int status, const std::string& line) { end(status, line); });
        selfTest->run();
        mainQueue.run();
        latch().end(1);
    }

    // The capture is not stopped and queued output is not waited for.
    dispatch::SignalSource terminated(mainQueue, SIGTERM, [] { latch().end(0); });

    int descriptor = 1;
    if (arguments.out.kind == Destination::Kind::tcp) {
        try {
            descriptor = DescriptorOutput::connect(arguments.out.port);
        } catch (const OutputError& error) {
            end(1, "ERROR " + error.message());
        }
    }
    auto output = std::make_shared<DescriptorOutput>(
        descriptor, [] { latch().end(0); }, [](const std::string& message) { end(1, "ERROR " + message); });

    ScreenCapture::Callbacks callbacks;
    callbacks.ready = [codec = arguments.codec](int width, int height, bool) {
        say("READY width=" + std::to_string(width) + " height=" + std::to_string(height) +
            " codec=" + std::string(text(codec)));
    };
    callbacks.ended = [](const CaptureEnd& why) { end(why.status(), why.line()); };
    callbacks.said = say;
    capture =
        ScreenCapture::make(arguments, output, *screen, Encoder::maker(), captureQueue, std::move(callbacks));

    process::InputReader commands(STDIN_FILENO, mainQueue, commandHandlers(capture));
    commands.start();
    capture->start([](std::optional<CaptureEnd> failure) {
        if (failure) {
            end(failure->status(), failure->line());
        }
    });
    mainQueue.run();
    latch().end(0);
}

} // namespace tovi::capture
