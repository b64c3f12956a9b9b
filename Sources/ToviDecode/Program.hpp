#pragma once

namespace tovi::decode {

// The contract version that "--version" tells the main application.
inline constexpr int contractVersion = 1;

// The whole program: parses the command line, runs the command and ends the process with its status.
[[noreturn]] void runProgram(int argc, char** argv);

} // namespace tovi::decode
