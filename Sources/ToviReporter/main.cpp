/*
 * Reopens any closed standard descriptors, then hands over to runProgram, which never returns.
 */
#include "Platform/Process/Start.hpp"
#include "ToviReporter/Program.hpp"

int main(int argc, char** argv) {
    tovi::process::reopenClosedStandardDescriptors();
    tovi::reporter::runProgram(argc, argv);
}
