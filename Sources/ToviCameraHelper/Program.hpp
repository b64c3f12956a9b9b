#pragma once

namespace tovi::camera {

// The bundle identifier of "Tovi Camera"; its extension's is this with ".extension" appended.
inline constexpr const char* bundleIdentifier = "now.zentorvik.camera";
inline constexpr const char* extensionProgram = "Tovi Camera Extension";

// The whole program: one command per process, ended through the end latch with the command's status.
[[noreturn]] void runProgram(int argc, char** argv);

} // namespace tovi::camera
