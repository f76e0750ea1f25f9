/*
 * Reduces the arguments to one request and writes the replies to the help and version ones, taking
 * the help option's spelling and the system-dependent texts from the platform's own definitions.
 */
#include "command_line.h"

Request readCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Leaving the loop here means registration: "-- --help" registers a fighter, while "--help --"
    // has already returned kHelp.
    if (argument == "--") {
      break;
    }
    if (isHelpOption(argument)) {
      return Request::kHelp;
    }
    if (argument == "--version") {
      return Request::kVersion;
    }
  }
  return Request::kRegistration;
}

void writeHelp(std::ostream& out) {
  out << kUsage
      << "\n"
         "Registers one fighter for the Tournament at the console: the host\n"
         "asks the fighter's name, gauges their strength or has the five\n"
         "statistics typed in, shows the stats sheet until it is accepted,\n"
         "and on request saves the record to a seven-line text file.\n"
         "Answers are read from standard input.\n"
         "\n"
      << kOptions
      << "\n"
         "Any other argument is ignored.\n"
      << "The manual: " << kWhereTheManualIs << "\n";
}

void writeVersion(std::ostream& out, std::string_view version) {
  out << "tournamaster " << version << "\n"
      << "Copyright (c) 2026 The tournamaster authors\n"
         "Released under the MIT License.\n";
}
