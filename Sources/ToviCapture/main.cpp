/*
 * Entry point that hands the process's arguments straight to runProgram.
 */
#include "ToviCapture/Program.hpp"

int main(int argc, char** argv) {
    tovi::capture::runProgram(argc, argv);
}
