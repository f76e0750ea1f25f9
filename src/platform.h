#ifndef TOURNAMASTER_PLATFORM_H_
#define TOURNAMASTER_PLATFORM_H_

#include <istream>
#include <ostream>

// Sets up the standard streams for the dialogue: input buffered on its own,
// so that the console layer decides when output is flushed.
void prepareStandardStreams();

// Holds the console open until the user presses a key, as the Windows
// command interpreter's PAUSE does. Reads from `in` unless `in` is the
// standard input of a terminal, where it waits for one fresh key press.
void pauseBeforeExit(std::istream& in, std::ostream& out);

#endif  // TOURNAMASTER_PLATFORM_H_
