#ifndef TOURNAMASTER_FILE_REPLACEMENT_H_
#define TOURNAMASTER_FILE_REPLACEMENT_H_

// How a record is put under the name the user confirmed: every decision of
// a save, in file_replacement.cpp, over the verbs of file_system.h.
// doc/saving.md says what the save guarantees, and why each step is where
// it is.
// The system decides whether the name may be written: it is opened as a
// shell's `>` opens it, only without emptying it, and its refusal is the
// save's. Then one of three ways, chosen before any byte is written:
// - the name did not exist: the record goes into the file the open made,
//   which a save that fails, or a signal, removes again;
// - a temporary file beside the old one can take everything that says who
//   may use the old one, and the directory lets it take the name: the
//   record goes to the temporary file, which replaces the old one whole
//   once it is complete;
// - otherwise the record is written in place, over the old one, in an
//   order that leaves the first seven lines one whole record, old or new,
//   wherever the save stops; what it writes over is kept, and put back if
//   a later step fails.
// The save holds its files open to its end: an identity it checks is then
// never one the system has handed to another file meanwhile.

#include <cstdint>
#include <string>

#include "file_system.h"

// What a save answers: nothing where it succeeded; otherwise the system's
// errno value for the step that failed, or a refusal of the save's own.
class SaveError {
 public:
  enum class Refusal {
    kNone,
    // A FIFO, a device, a kernel's control file: no file that keeps a
    // record.
    kNotARegularFile,
    // The program's own standard input, output or error: the record would
    // take the place of the transcript being written or the script being
    // read.
    kProgramsOwnStream,
  };

  SaveError() = default;
  // An errno value, 0 for none; implicit, as is a refusal, so that a step's
  // answer is the save's as it stands.
  // cppcheck-suppress noExplicitConstructor
  SaveError(int error) : error_(error) {}
  // cppcheck-suppress noExplicitConstructor
  SaveError(Refusal refusal) : refusal_(refusal) {}

  explicit operator bool() const {
    return error_ != 0 || refusal_ != Refusal::kNone;
  }
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] Refusal refusal() const { return refusal_; }
  bool operator==(const SaveError& other) const {
    return error_ == other.error_ && refusal_ == other.refusal_;
  }
  bool operator!=(const SaveError& other) const { return !(*this == other); }

 private:
  int error_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

class FileReplacement {
 public:
  explicit FileReplacement(
      file_system::FileSystem& system = file_system::systemFileSystem());
  // Unless commit() succeeded: removes the save's own file, if any.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the name the user confirmed, locks it against any other save of
  // it, and chooses the way.
  SaveError begin(const std::string& filename);
  // Puts the whole of `text` under the name, each '\n' as the system's
  // line end, and gets it to stable storage. Fails, the old record then as
  // it was, unless the name holds it.
  SaveError commit(const std::string& text);

  // What the save could not clean up, saved or not: a file of its own in
  // the record's directory (its name there), and why.
  [[nodiscard]] const std::string& leftover() const { return leftover_; }
  [[nodiscard]] int leftoverError() const { return leftoverError_; }
  // Saved, but the directory's sync failed where no exchange of names
  // could undo the rename: the errno, else 0.
  [[nodiscard]] int unsyncedDirectory() const { return unsyncedDirectory_; }
  // Failed, and what the save had changed could not all be put back (a
  // second failure): the errno, else 0. The name may then hold some of the
  // new record, and the old one may be left in the record's directory
  // under the name oldRecordLeftAs().
  [[nodiscard]] int notPutBack() const { return notPutBack_; }
  [[nodiscard]] const std::string& oldRecordLeftAs() const {
    return oldRecordLeftAs_;
  }

 private:
  enum class Way { kIntoNewName, kBeside, kInPlace };

  SaveError chooseWay();
  int openRecord(file_system::Kind kind);
  int locateRecord();
  int lockRecord();
  file_system::Result<bool> prepareBeside();
  int commitIntoNewName(const std::string& stored);
  int commitBeside(const std::string& stored);
  int afterExchange();
  int afterRename();
  void syncDirectoryAfterRename();
  int commitInPlaceInstead(const std::string& stored);
  int commitInPlace(const std::string& stored);
  void putBack(const std::string& kept, std::int64_t oldSize,
               std::int64_t length);
  int nameHolds(const file_system::File& file);
  void discardTemporary();
  SaveError fail(SaveError error);
  void removeArmed(const file_system::File& file, const std::string& name);

  file_system::FileSystem& system_;
  std::string filename_;
  Way way_ = Way::kInPlace;
  file_system::File record_;
  file_system::Directory directory_;
  bool located_ = false;
  bool created_ = false;
  bool readable_ = true;
  file_system::File temporary_;
  std::string temporaryName_;
  bool cleanupStarted_ = false;
  std::string leftover_;
  int leftoverError_ = 0;
  int unsyncedDirectory_ = 0;
  int notPutBack_ = 0;
  std::string oldRecordLeftAs_;
};

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
