#ifndef TOURNAMASTER_STANDARD_STREAMS_H_
#define TOURNAMASTER_STANDARD_STREAMS_H_

// The process's standard streams, on stream buffers of the program's own:
// large reads and writes, a descriptor left non-blocking by the parent
// waited on rather than taken for the end, and a write that fails kept to
// be reported once at exit. standard_streams.cpp holds the buffers;
// standard_streams_posix.cpp and standard_streams_win32.cpp the system's
// side.

#include <cstddef>
#include <istream>
#include <ostream>
#include <string_view>

// Readies the process before any stream is used: the standard descriptors
// all open, and a file-size limit reported as an error instead of a kill.
void prepareProcess();

std::istream& standardInput();
// A write that fails is kept, and what follows it is dropped: the dialogue
// goes on, and the record can still be saved.
std::ostream& standardOutput();

// Flushes standard output and, if any of it could not be written, says so
// on standard error with the system's reason. Returns false in that case.
bool closeStandardOutput();

// Best effort: there is nowhere left to report a failure of this one.
void writeStandardError(std::string_view text);

// The system's side of the buffers.
// Up to `size` bytes of standard input, waiting for at least one. Returns
// the count, 0 at the end of the input, or -1 with errno set.
std::ptrdiff_t readStandardInput(char* buffer, std::size_t size);
// All of `data` to standard output. Returns 0 or the errno of the failure.
int writeStandardOutput(const char* data, std::size_t size);

// Where names are text in a code page (Windows): the code page of the
// bytes that standard input delivers. The save takes a typed file name in
// it.
unsigned typedCodePage();

#endif  // TOURNAMASTER_STANDARD_STREAMS_H_
