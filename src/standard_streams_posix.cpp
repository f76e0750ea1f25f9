#include "standard_streams.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "posix_io.h"

void prepareProcess() {
  // A standard descriptor left closed would be the next one the system
  // hands out, and the record file could end up as standard output.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      static_cast<void>(
          open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    }
  }
  // Past a file-size limit, a write then fails with "File too large", and
  // the save can say so, instead of the signal killing the run mid-save.
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

std::ptrdiff_t readStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = readWaiting(STDIN_FILENO, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

int writeStandardOutput(const char* data, std::size_t size) {
  return writeAll(STDOUT_FILENO, data, size);
}

void writeStandardError(std::string_view text) {
  static_cast<void>(writeAll(STDERR_FILENO, text.data(), text.size()));
}
