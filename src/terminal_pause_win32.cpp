#include "terminal_pause.h"

#include <cstdlib>

#include <windows.h>

// Only a console has keys that the program has not read yet. Input from a
// pipe or a file may already sit in the program's own buffer, key and all,
// where the interpreter's PAUSE, reading the handle, would never see it.
bool pausesAtTerminal(bool fromStandardInput) {
  DWORD mode = 0;
  return fromStandardInput &&
         GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void pauseAtTerminal(std::ostream& out, std::string_view /*prompt*/) {
  out.flush();
  // The interpreter prints its own prompt and ends its line itself.
  static_cast<void>(std::system("PAUSE"));
}
