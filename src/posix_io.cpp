#include "posix_io.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// False if a signal interrupted the wait: the caller may have to act on
// it before waiting again (the pause sets the terminal up again after a
// stop).
bool waitFor(int fd, short events) {
  struct pollfd ready = {fd, events, 0};
  return poll(&ready, 1, -1) >= 0 || errno != EINTR;
}

}  // namespace

ssize_t readWaiting(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(fd, buffer, size);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return count;
    }
    if (!waitFor(fd, POLLIN)) {
      errno = EINTR;
      return -1;
    }
  }
}

int writeAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t count = write(fd, data, size);
    if (count > 0) {
      data += count;
      size -= static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      static_cast<void>(waitFor(fd, POLLOUT));
    } else if (count < 0 && errno != EINTR) {
      return errno;
    } else if (count == 0) {
      return EIO;
    }
  }
  return 0;
}
