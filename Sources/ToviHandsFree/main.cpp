/*
 * Reopens any standard descriptor that was closed before handing control to the hands-free
 * program.
 */
#include "Platform/Process/Start.hpp"
#include "ToviHandsFree/Program.hpp"

int main() {
    tovi::process::reopenClosedStandardDescriptors();
    tovi::handsfree::runProgram();
}
