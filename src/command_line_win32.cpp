/*
 * Supplies the Windows spellings of the help option and the texts writeHelp places around its
 * shared description.
 */
#include "command_line.h"

bool isHelpOption(std::string_view argument) {
  return argument == "--help" || argument == "/?";
}

const std::string_view kUsage =
    "Usage: tournamaster [--help | /? | --version]\n";
const std::string_view kOptions =
    "  --help, /?  show this help and exit\n"
    "  --version   show the version and exit\n";
const std::string_view kWhereTheManualIs =
    "README.txt, beside tournamaster.exe";
