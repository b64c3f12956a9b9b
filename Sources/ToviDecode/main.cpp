/*
 * Hands the command line to runProgram, which ends the process itself.
 */
#include "ToviDecode/Program.hpp"

int main(int argc, char** argv) {
    tovi::decode::runProgram(argc, argv);
}
