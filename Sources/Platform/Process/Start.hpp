#pragma once

namespace tovi::process {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that the first descriptor the program
// opens later (a socket, a mapped file) can never be taken for standard output. Call it first in main().
void reopenClosedStandardDescriptors();

// A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
void ignoreSigpipe();

} // namespace tovi::process
