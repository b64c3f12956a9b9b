/*
 * Turns the command-line arguments into service options, connects the service's two clients to a
 * Reporter on the main queue, and feeds it standard input one line at a time. Each way out of the
 * program goes through the latch: status 2 when the options are missing, the Reporter's own status
 * after the input ends, or 0 if the main loop returns.
 */
#include "ToviReporter/Program.hpp"

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviReporter/Arguments.hpp"
#include "ToviReporter/Reporter.hpp"
#include "ToviReporter/Service.hpp"

#include <unistd.h>
#include <vector>

namespace tovi::reporter {

void runProgram(int argc, char** argv) {
    // Static so that the capture-free callback handed to Reporter can reach it.
    static process::EndLatch latch;
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto options = serviceOptions(arguments);
    if (!options) {
        // The code below dereferences `options`, so this call must end the process and not return.
        latch.end(2, process::LineWriter::standardError(), startupMessage);
    }
    // An upload to a collector that hangs up must not end the process.
    process::ignoreSigpipe();

    Service service(*options);
    dispatch::MainQueue main;
    Reporter reporter(service.crashReports(), service.analytics(), main,
                      [](int status) { latch.end(status); });
    process::LineReader reader(STDIN_FILENO, main,
                               process::LineReader::Handlers{
                                   [&reporter](std::string line) { reporter.handle(line); },
                                   [&reporter] { reporter.endOfInput(); },
                                   stopsReading,
                                   inputLineLimit,
                               });
    reader.start();
    main.run();
    // Reached only if the main queue's loop returns; the process still ends, with status 0.
    latch.end(0);
}

} // namespace tovi::reporter
