#include "command_line.h"
#include "dialogue.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
  prepareProcess();
  switch (readCommandLine(argc, argv)) {
    case Request::kHelp:
      writeHelp(standardOutput());
      // Output is all that was asked for: one that never arrived failed.
      return closeStandardOutput() ? 0 : 1;
    case Request::kVersion:
      writeVersion(standardOutput(), TOURNAMASTER_VERSION);
      return closeStandardOutput() ? 0 : 1;
    case Request::kRegistration:
      runRegistration(standardInput(), standardOutput());
      // The registration's product is the record; a console that could
      // not be written is reported, and the run still succeeded.
      static_cast<void>(closeStandardOutput());
      return 0;
  }
  return 0;
}
