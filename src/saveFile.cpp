#include "command_line.h"
#include "dialogue.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
  prepareProcess();
  switch (readCommandLine(argc, argv)) {
    case Request::kHelp:
      writeHelp(standardOutput());
      break;
    case Request::kVersion:
      writeVersion(standardOutput(), TOURNAMASTER_VERSION);
      break;
    case Request::kRegistration:
      runRegistration(standardInput(), standardOutput());
      break;
  }
  closeStandardOutput();
  return 0;
}
