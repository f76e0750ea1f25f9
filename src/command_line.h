#ifndef TOURNAMASTER_COMMAND_LINE_H_
#define TOURNAMASTER_COMMAND_LINE_H_

#include <ostream>
#include <string_view>

// What the command line asks of a run.
enum class Request { kRegistration, kHelp, kVersion };

// The first argument that asks for help or the version decides; every other
// argument is ignored, and "--" ends the options.
Request readCommandLine(int argc, const char* const* argv);

// The answers to those two requests.
void writeHelp(std::ostream& out);
void writeVersion(std::ostream& out, std::string_view version);

#endif  // TOURNAMASTER_COMMAND_LINE_H_
