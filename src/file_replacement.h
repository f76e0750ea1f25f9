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

// A reason of begin() for a name that is not a regular file that keeps a
// record: a FIFO, a device, a kernel control file, the program's own
// standard stream. Never an errno value.
constexpr int kNotARegularFile = -1;

class FileReplacement {
 public:
  explicit FileReplacement(
      file_system::FileSystem& system = file_system::systemFileSystem());
  // Unless commit() succeeded: removes the save's own file, if any.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the name the user confirmed, waits for any other save of it,
  // and chooses the way. Returns 0, an errno value, or kNotARegularFile.
  int begin(const std::string& filename);
  // Puts the whole of `text` under the name, each '\n' as the system's
  // line end, and gets it to stable storage. Returns 0 once the name holds
  // it, or the errno of the step that failed, the old record then as it
  // was.
  int commit(const std::string& text);

  // What the save could not clean up, saved or not: a file of its own in
  // the record's directory (its name there), and why.
  [[nodiscard]] const std::string& leftover() const { return leftover_; }
  [[nodiscard]] int leftoverError() const { return leftoverError_; }
  // Saved, but the directory's sync failed where no exchange of names
  // could undo the rename: the errno, else 0.
  [[nodiscard]] int unsyncedDirectory() const { return unsyncedDirectory_; }

 private:
  enum class Way { kIntoNewName, kBeside, kInPlace };

  int beginOnce();
  int openRecord(file_system::Kind kind);
  void locateRecord();
  int lockRecord();
  bool prepareBeside();
  int commitIntoNewName(const std::string& stored);
  int commitBeside(const std::string& stored);
  int settleExchange();
  int settleRename();
  int inPlaceInstead(const std::string& stored);
  int commitInPlace(const std::string& stored);
  int roomInPlace(std::int64_t length, const file_system::Facts& facts);
  int nameHolds(const file_system::File& file);
  void discardTemporary();
  int fail(int error);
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
  int noRoomBeside_ =
      0;  // why no temporary file could be made, for want of room
};

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
