// ToviAudio: the sound the computer plays, as AAC-LC in ADTS frames on standard output.

#include "Platform/Dispatch/MainQueue.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/SignalSource.hpp"
#include "Platform/Media/LibavAacEncoder.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/InputReader.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "Platform/Sound/PulseSoundCapture.hpp"
#include "ToviAudio/Capture.hpp"

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace tovi;

int main() {
    process::reopenClosedStandardDescriptors();
    // Before any thread starts, so that SIGTERM reaches only its source. SIGPIPE keeps its default action:
    // a reader that goes away ends the program at its next write.
    dispatch::SignalSource::block({SIGTERM});

    process::EndLatch latch;
    dispatch::MainQueue mainQueue;
    dispatch::SignalSource terminated(mainQueue, SIGTERM, [&latch] { latch.end(0); });

    // Standard input carries nothing; its end is the order to end.
    process::InputReader lifeline(STDIN_FILENO, mainQueue, {{}, [&latch] { latch.end(0); }});
    lifeline.start();

    dispatch::SerialQueue audioQueue("audio");
    sound::PulseSoundCapture sound(audioQueue, {audio::sampleRate, audio::channels}, "ToviAudio");
    audio::Capture capture(
        sound, [](media::AacSettings settings) { return std::make_unique<media::LibavAacEncoder>(settings); },
        STDOUT_FILENO, latch, process::LineWriter::standardError());
    capture.start();

    mainQueue.run();
    latch.end(0);
}
