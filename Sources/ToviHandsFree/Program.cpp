#include "ToviHandsFree/Program.hpp"

#include "Platform/CallAudio/PulseCallAudio.hpp"
#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/OutputLines.hpp"
#include "Platform/Process/ReplyBackpressure.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviHandsFree/Commands.hpp"
#include "ToviHandsFree/SystemBluetooth.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace tovi::handsfree {

namespace {

// How long the end waits for the last notes while standard error is not read.
constexpr std::chrono::seconds lastNotesLimit{1};

// Ends the process once every reply has been written (replies are never dropped; a reader that is gone takes
// them at once) and the notes with them, unless standard error is not read within lastNotesLimit.
void endWhenWritten(dispatch::MainQueue& main, process::OutputLines& lines, process::EndLatch& latch) {
    struct Ending {
        bool replies = false;
        bool notes = false;
    };
    const auto ending = std::make_shared<Ending>();
    const auto maybeEnd = [ending, &latch] {
        if (ending->replies && ending->notes) {
            latch.end(0);
        }
    };
    lines.whenOutputBelow(1, [&main, ending, maybeEnd] {
        main.async([ending, maybeEnd] {
            ending->replies = true;
            maybeEnd();
        });
    });
    const auto notesDone = [ending, maybeEnd] {
        ending->notes = true;
        maybeEnd();
    };
    lines.whenNotesWritten([&main, notesDone] { main.async(notesDone); });
    main.asyncAfter(lastNotesLimit, notesDone);
}

} // namespace

void runProgram() {
    static process::EndLatch latch;
    process::ignoreSigpipe();
    // speexdsp prints its warnings through stdio's stderr; only our own notes may reach standard error,
    // and they are written to the descriptor directly.
    if (std::FILE* nowhere = std::fopen("/dev/null", "w")) {
        stderr = nowhere;
    }

    // Lines and notes are written from threads of their own, so that a reader that falls behind never holds
    // up the main queue: notes give way while too many wait, replies never do.
    process::OutputLines lines(process::LineWriter::standardOutput(), process::LineWriter::standardError());

    dispatch::MainQueue main;
    Replies replies(main, lines);
    SystemBluetooth bluetooth(main);
    callaudio::PulseCallAudioFactory audio([&replies](const std::string& note) { replies.note(note); });
    HandsFree handsFree(main, {bluetooth, bluetooth, audio}, replies);
    PairedDevices paired(bluetooth, replies);
    BluetoothAsk ask(bluetooth, replies);
    Commands commands(handsFree, paired, ask, replies);

    // While the main application leaves too many replies unread, its input waits in the pipe.
    process::LineReader* reading = nullptr;
    process::ReplyBackpressure backpressure(lines, main, replyBacklog, [&reading](bool hold) {
        if (hold) {
            reading->pause();
        } else {
            reading->resume();
        }
    });
    process::LineReader reader(STDIN_FILENO, main,
                               process::LineReader::Handlers{
                                   [&commands, &backpressure](std::string line) {
                                       commands.run(line);
                                       backpressure.check();
                                   },
                                   [&commands, &main, &lines] {
                                       commands.endOfInput(
                                           [&main, &lines] { endWhenWritten(main, lines, latch); });
                                   },
                                   {},
                                   inputLineLimit,
                                   [&commands, &backpressure](std::string start) {
                                       commands.runCut(start);
                                       backpressure.check();
                                   },
                               });
    reading = &reader;
    reader.start();
    main.run();
    latch.end(0);
}

} // namespace tovi::handsfree
