/*
 * Runs the ToviDecode program. It sets up the standard descriptors and SIGPIPE, parses the
 * command, then runs the self-test, prints the version, or mirrors. Mirroring maps the picture
 * file at the slot size derived from the screen size, builds a Mirror, writes the ready line and
 * feeds it records from standard input until the input ends. Protocol lines go to standard output
 * and notes to standard error; fail writes to both and ends the latch with 1.
 */
#include "ToviDecode/Program.hpp"

#include "Platform/Media/LibavcodecDecompression.hpp"
#include "Platform/Media/X264SelfTestEncoder.hpp"
#include "Platform/Process/EndLatch.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "Platform/Process/Start.hpp"
#include "ToviDecode/Command.hpp"
#include "ToviDecode/Mirror.hpp"
#include "ToviDecode/SelfTest.hpp"
#include "ToviVideo/DecodeSize.hpp"
#include "ToviVideo/HelperLine.hpp"
#include "ToviVideo/RecordInput.hpp"

#include <string>
#include <vector>

namespace tovi::decode {

namespace {

const std::string times = " \u00D7 ";

// One note on standard error, always one line. A reader that has gone only makes the write fail.
void say(const std::string& text) {
    process::LineWriter::standardError().write(video::HelperLine::oneLine(text));
}

} // namespace

void runProgram(int argc, char** argv) {
    process::reopenClosedStandardDescriptors();
    process::ignoreSigpipe();
    process::EndLatch latch;
    process::LineWriter output(1, [&latch] { latch.end(0); });
    // Failures reach both streams: a prefixed note for people and a failed line for the reading
    // process.
    const auto fail = [&](const std::string& message) {
        say("Mirror: " + message);
        output.write(video::HelperLine::failed(message));
        latch.end(1);
    };

    Command command;
    try {
        command = Command::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ArgumentError& error) {
        fail(error.what());
    }

    switch (command.kind) {
    case Command::Kind::selfTest: {
        // An empty result means every check passed.
        const auto failure = selfTest(say, media::x264SelfTestEncoders(), media::libavcodecDecompression());
        if (!failure) {
            output.write("OK");
            latch.end(0);
        }
        // oneLine keeps a failure message from breaking the one-line protocol.
        output.write("FAILED " + video::HelperLine::oneLine(*failure));
        latch.end(1);
    }
    case Command::Kind::version:
        output.write("ToviDecode " + std::to_string(contractVersion));
        latch.end(0);
    case Command::Kind::mirror:
        break;
    }

    const MirrorArguments& arguments = command.mirror;
    // The same computation Command::parse checked the output size against, so the mapped slots can
    // hold it.
    const auto slot = video::DecodeSize::output(arguments.width, arguments.height, video::DecodeSize::maxSide,
                                                video::DecodeSize::maxSide);
    std::unique_ptr<video::PictureSlots> slots;
    try {
        slots = video::PictureSlots::map(arguments.frames, slot.width, slot.height, 0);
    } catch (const video::SlotsError& error) {
        fail(error.what());
    }
    // fail doubles as the decoder's Failed handler, so decoding failures are reported the same way
    // as start-up ones.
    Mirror mirror(
        std::move(slots), {arguments.outWidth, arguments.outHeight},
        [&output](std::string_view line) { output.write(line); }, say, fail,
        media::libavcodecDecompression());
    say("Mirror: pictures of " + std::to_string(arguments.width) + times + std::to_string(arguments.height) +
        " come out at " + std::to_string(arguments.outWidth) + times + std::to_string(arguments.outHeight));
    // Ready is written only after the picture file is mapped and the Mirror exists.
    output.write(video::HelperLine::ready);

    // Records come from descriptor 0, each handed to the Mirror in arrival order.
    const auto end =
        video::RecordInput::read(0, [&mirror](video::HelperRecord&& record) { mirror.take(record); });
    switch (end.kind) {
    case video::RecordInput::End::Kind::ended:
        break;
    // A cut last record is only noted; the run still ends with status 0.
    case video::RecordInput::End::Kind::cut:
        say("Mirror: the input ended inside a record");
        break;
    case video::RecordInput::End::Kind::outOfStep:
        // The bad record's length goes into the message to show where the stream lost step.
        fail("a record of " + std::to_string(end.length) + " bytes is no record: the input is out of step");
    }
    latch.end(0);
}

} // namespace tovi::decode
