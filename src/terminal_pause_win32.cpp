#include "terminal_pause.h"

#include <cstdlib>

// The interpreter reads the key itself, from whatever standard input is.
bool pausesAtTerminal(bool /*fromStandardInput*/) { return true; }

void pauseAtTerminal(std::ostream& out, std::string_view /*prompt*/) {
  out.flush();
  // The interpreter prints its own prompt and ends its line itself.
  static_cast<void>(std::system("PAUSE"));
}
