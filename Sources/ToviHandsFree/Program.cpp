#include "ToviHandsFree/Program.hpp"

#include "Platform/CallAudio/PulseCallAudio.hpp"
#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviHandsFree/Commands.hpp"
#include "ToviHandsFree/SystemBluetooth.hpp"

#include <cstdio>
#include <unistd.h>

namespace tovi::handsfree {

void runProgram() {
    static process::EndLatch latch;
    process::ignoreSigpipe();
    // speexdsp prints its warnings through stdio's stderr; only our own notes may reach standard error,
    // and they are written to the descriptor directly.
    if (std::FILE* nowhere = std::fopen("/dev/null", "w")) {
        stderr = nowhere;
    }

    auto& output = process::LineWriter::standardOutput();
    auto& errors = process::LineWriter::standardError();
    const Output lines{[&output](std::string_view line) { output.write(line); },
                       [&errors](std::string_view note) { errors.write(note); }};

    dispatch::MainQueue main;
    Replies replies(main, lines);
    SystemBluetooth bluetooth(main);
    callaudio::PulseCallAudioFactory audio([&replies](const std::string& note) { replies.note(note); });
    HandsFree handsFree(main, {bluetooth, bluetooth, audio}, replies);
    PairedDevices paired(bluetooth, replies);
    BluetoothAsk ask(bluetooth, replies);
    Commands commands(handsFree, paired, ask, replies);

    process::LineReader reader(STDIN_FILENO, main,
                               process::LineReader::Handlers{
                                   [&commands](std::string line) { commands.run(line); },
                                   [&commands] { commands.endOfInput([] { latch.end(0); }); },
                                   {},
                                   inputLineLimit,
                               });
    reader.start();
    main.run();
    latch.end(0);
}

} // namespace tovi::handsfree
