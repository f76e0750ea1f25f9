/*
 * Builds a record as text in memory and hands it over in one commit(). writeRecord() calls begin()
 * first and opens the stream only if that reports no error; close() then commits the text. The
 * stream merely borrows the replacement, so it must be closed before that object goes.
 */
#include "record/record_file.h"

#include <cstring>
#include <locale>

RecordStream::RecordStream() : std::ostream(&buffer_) {
  // Plain decimal whatever the program's locale may one day be.
  imbue(std::locale::classic());
  setstate(std::ios::badbit);  // unopened: nothing written goes anywhere
}

void RecordStream::open(FileReplacement& file) {
  file_ = &file;
  buffer_.str(std::string());
  // Lifts the badbit set by the constructor or the last close(); otherwise every insertion would
  // be dropped.
  clear();
}

SaveError RecordStream::close() {
  FileReplacement* file = file_;
  // Let go before committing, so that a failed commit also leaves the stream closed.
  file_ = nullptr;
  setstate(std::ios::badbit);
  if (file == nullptr) {
    return {};
  }
  const std::string text = buffer_.str();
  buffer_.str(std::string());
  return file->commit(text);
}

SaveOutcome writeRecord(RecordStream& saveFile, const std::string& filename,
                        const Character& player) {
  FileReplacement replacement;
  SaveOutcome outcome;
  outcome.error = replacement.begin(filename);
  if (outcome.error == 0) {
    saveFile.open(replacement);
    saveFile << player.name << std::endl
             << player.hp << std::endl
             << player.atk << std::endl
             << player.def << std::endl
             << player.spd << std::endl
             << player.luk << std::endl
             << player.wins << std::endl;
    outcome.error = saveFile.close();
  }
  outcome.left = replacement.leftovers();
  return outcome;
}

std::string saveErrorReason(SaveError error) {
  switch (error.refusal()) {
    case SaveError::Refusal::kNotARegularFile:
      return "Not a regular file";
    case SaveError::Refusal::kProgramsOwnStream:
      return "It is the program's own input or output";
    case SaveError::Refusal::kNone:
      break;
  }
  return std::strerror(error.error());
}
