#ifndef TOURNAMASTER_RECORD_RECORD_FILE_H_
#define TOURNAMASTER_RECORD_RECORD_FILE_H_

#include <ostream>
#include <sstream>
#include <string>

#include "file_replacement.h"
#include "record/Character.h"

// The save conversation's output file stream. It holds everything written
// to it, std::endl's flushes included (a string buffer's sync keeps it);
// close() hands the whole record to the file replacement it was opened on
// in one piece, so that no line ever reaches the file alone.
class RecordStream : public std::ostream {
 public:
  RecordStream();
  void open(FileReplacement& file);
  [[nodiscard]] bool isOpen() const { return file_ != nullptr; }
  // Puts what was written under the name and lets go of the file; fails
  // unless it is on stable storage there.
  SaveError close();

 private:
  std::stringbuf buffer_;
  FileReplacement* file_ = nullptr;
};

// What became of a save.
struct SaveOutcome {
  // None once the record is on stable storage under the name; otherwise
  // why not.
  SaveError error;
  // What it could not finish cleanly, saved or not.
  SaveLeftovers left;
};

// Writes the seven-line record under `filename` through `saveFile`, then
// closes it.
SaveOutcome writeRecord(RecordStream& saveFile, const std::string& filename,
                        const Character& player);

// What the user is told about a save's failure `error`.
std::string saveErrorReason(SaveError error);

#endif  // TOURNAMASTER_RECORD_RECORD_FILE_H_
