#ifndef TOURNAMASTER_POSIX_IO_H_
#define TOURNAMASTER_POSIX_IO_H_

// Reads and writes on a POSIX descriptor that the parent may have left
// non-blocking: they wait with poll() instead of failing with EAGAIN, and
// leave the descriptor's flags alone, since the open file is shared with
// other processes.

#include <cstddef>

#include <sys/types.h>

// One read, waiting first if `fd` has nothing yet. Returns the count, 0 at
// the end, or -1 with errno set: EINTR where a signal interrupted the read
// or the wait before it.
ssize_t readWaiting(int fd, char* buffer, std::size_t size);

// All of `data`, waiting for room as needed. Returns 0 or the errno of the
// write that failed.
int writeAll(int fd, const char* data, std::size_t size);

#endif  // TOURNAMASTER_POSIX_IO_H_
