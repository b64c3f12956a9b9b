#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

namespace tovi::process {

// Writes all of `bytes` to `descriptor`, continuing after partial writes and EINTR and waiting (poll) when a
// non-blocking descriptor answers EAGAIN. Answers 0, or the errno of the write that failed (EPIPE also for
// a write that takes nothing).
int writeAll(int descriptor, std::span<const std::byte> bytes);

// Reads what is available, up to the buffer's size, continuing after EINTR and waiting (poll) on EAGAIN.
// Answers the number of bytes read, 0 at the end of input, or -1 with errno set.
ssize_t readSome(int descriptor, std::span<std::byte> buffer);

// True once the writing end of a pipe or socket has gone (poll(2) says HUP or RDHUP), even while data still
// waits to be read: the input will end after that data. Never true of a file.
bool writerHasGone(int descriptor);

} // namespace tovi::process
