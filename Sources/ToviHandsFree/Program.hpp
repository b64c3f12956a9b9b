#pragma once

namespace tovi::handsfree {

// The whole program: runs the commands of standard input until it ends, answers every line read, drops the
// hands-free connection and ends the process with status 0. Never returns.
[[noreturn]] void runProgram();

} // namespace tovi::handsfree
