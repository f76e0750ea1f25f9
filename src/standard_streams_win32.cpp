#include "standard_streams.h"

#include <cerrno>
#include <climits>

#include <io.h>
#include <windows.h>

void prepareProcess() {}

std::ptrdiff_t readStandardInput(char* buffer, std::size_t size) {
  // Text mode: the C runtime reads a typed CR LF as one line end.
  return _read(0, buffer,
               size > INT_MAX ? INT_MAX : static_cast<unsigned>(size));
}

namespace {

// All of `data`. 0 or errno.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const unsigned chunk =
        size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int count = _write(fd, data, chunk);
    if (count < 0) {
      // The C runtime calls a closed pipe's refusal EINVAL.
      const DWORD error = GetLastError();
      if (error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
          error == ERROR_BROKEN_PIPE) {
        return EPIPE;
      }
      return errno != 0 ? errno : EIO;
    }
    if (count == 0) {
      return EIO;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return 0;
}

}  // namespace

int writeStandardOutput(const char* data, std::size_t size) {
  // Text mode: the C runtime writes every line break as CR LF.
  return writeAll(1, data, size);
}

unsigned typedCodePage() {
  // At a console, the console's own; else the ANSI code page, in which the
  // C runtime takes piped bytes (UTF-8, as the manifest declares).
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0) {
    return GetConsoleCP();
  }
  return CP_ACP;
}

void writeStandardError(std::string_view text) {
  static_cast<void>(writeAll(2, text.data(), text.size()));
}
