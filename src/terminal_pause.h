#ifndef TOURNAMASTER_TERMINAL_PAUSE_H_
#define TOURNAMASTER_TERMINAL_PAUSE_H_

// The close's wait for one key press at the terminal, as the Windows
// command interpreter's PAUSE does it. terminal_pause_posix.cpp sets the
// terminal to one key without echo and puts it back on every way out, a
// signal included (no POSIX shell has a PAUSE, and asking one to run it
// would run whatever program of that name comes first on PATH);
// terminal_pause_win32.cpp hands the wait at a console to PAUSE.

#include <ostream>
#include <string_view>

// Whether the close's pause is taken at the terminal by pauseAtTerminal(),
// rather than read from the dialogue's input as its next character.
// `fromStandardInput` says whether that input is the process's standard
// input.
bool pausesAtTerminal(bool fromStandardInput);

// Shows `prompt` on `out`, waits for one key pressed after it, then ends
// the prompt's line. Where the system's own pause runs, it shows its own
// prompt instead.
void pauseAtTerminal(std::ostream& out, std::string_view prompt);

#endif  // TOURNAMASTER_TERMINAL_PAUSE_H_
