#pragma once

namespace tovi::reporter {

// The whole program: reads commands from standard input until it ends or a line says "bye", and ends the
// process itself (status 0 after the input, 2 without the service identifiers). Never returns.
[[noreturn]] void runProgram(int argc, char** argv);

} // namespace tovi::reporter
