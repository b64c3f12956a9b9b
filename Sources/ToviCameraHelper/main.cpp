/*
 * Hands the command line to runProgram, returning 0 once it returns.
 */
#include "ToviCameraHelper/Program.hpp"

int main(int argc, char** argv) {
    tovi::camera::runProgram(argc, argv);
}
