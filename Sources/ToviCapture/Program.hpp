#pragma once

namespace tovi::capture {

// ToviCapture from start to end: the command line, the output, the capture, standard input, the signals and
// every exit. Never returns: the process ends through its end latch.
[[noreturn]] void runProgram(int argc, char** argv);

} // namespace tovi::capture
