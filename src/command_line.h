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

// The system's conventions: command_line_posix.cpp, command_line_win32.cpp.
// Whether `argument` asks for help there (Windows also takes "/?").
bool isHelpOption(std::string_view argument);
// The usage line, the options as the help lists them, where the manual is.
extern const std::string_view kUsage;
extern const std::string_view kOptions;
extern const std::string_view kWhereTheManualIs;

#endif  // TOURNAMASTER_COMMAND_LINE_H_
