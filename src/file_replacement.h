#ifndef TOURNAMASTER_FILE_REPLACEMENT_H_
#define TOURNAMASTER_FILE_REPLACEMENT_H_

// How a record is put under the name the user confirmed: every decision of
// a save, in file_replacement.cpp, over the verbs of file_system.h.
// doc/saving.md says what the save guarantees, and why each step is where
// it is.
// The name is looked at once: the directory it is in is opened, and what
// it leads to, its links followed by the system, is held and judged before
// it is opened to be written. The system decides whether it may be
// written, as for the shell's `>`, and its refusal is the save's; another
// save's lock refuses it at once. Then one of three ways:
// - the name led to nothing: the record goes into the file the save made
//   for it, which a failure or a signal removes again;
// - a temporary file beside the record, in the directory that holds it:
//   the record is written to it, and where the temporary file can be
//   given everything that says who may use the old record, and the
//   directory lets it take the name, it replaces the old one whole; if
//   either cannot be, it goes, and
// - the record is written in place, over the old one, in an order that
//   leaves the first seven lines one whole record, old or new, wherever
//   the save stops; what it writes over is kept, and put back if a later
//   step fails.
// From the look on, every step acts on what the save holds: the files it
// holds open, and entries of the directory it holds, checked to be them.
// The save holds its files to its end, so that an identity it checks is
// never one the system has handed to another file meanwhile.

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

// What a save could not finish cleanly, saved or not: each is a line the
// host says.
struct SaveLeftovers {
  // A file of the save's own that could not be removed, and why: the
  // record itself (the name as typed), or a temporary file beside it (its
  // name there).
  std::string notRemoved;
  int notRemovedError = 0;
  // Saved, but the directory's sync failed: after a crash its entry may
  // be the old one.
  int unsyncedDirectory = 0;
  // Failed, and what the save had changed could not all be put back (a
  // second failure): why. The name may then hold some of the new record,
  // and the old one may be left beside it under oldRecordLeftAs.
  int notPutBack = 0;
  std::string oldRecordLeftAs;
  // Failed where a link led to nothing: the empty file made where it led
  // is left, since whoever made it, it may not be the save's own.
  bool emptyFileLeft = false;
  // Saved, and renamed onto the name, which then led to another file or
  // none: another program's doing, where nothing can be put back.
  bool nameLeadsElsewhere = false;
};

class FileReplacement {
 public:
  explicit FileReplacement(
      file_system::FileSystem& system = file_system::systemFileSystem());
  // Unless commit() succeeded: removes what the save made.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Finds what the name the user confirmed leads to, or makes it, locks it
  // against any other save, and chooses the way.
  SaveError begin(const std::string& filename);
  // Puts the whole of `text` under the name, each '\n' as the system's
  // line end, and gets it to stable storage. Fails, the old record then as
  // it was, unless the name holds it.
  SaveError commit(const std::string& text);

  [[nodiscard]] const SaveLeftovers& leftovers() const { return left_; }

 private:
  // Where the record goes, and so what is the save's own.
  enum class Way {
    kIntoNewName,  // into the file the save made, which is its own
    kBeside,       // into the temporary file, which is its own
    kInPlace,      // over the old record; nothing is the save's own
  };

  SaveError makeRecord();
  SaveError takeFound(file_system::File found);
  SaveError judge();
  int openForWriting();
  SaveError lockAndChoose();
  int findItsDirectory();
  int makeTemporary();
  int commitIntoNewName(const std::string& stored);
  int commitBeside(const std::string& stored);
  int afterExchange();
  int afterRename();
  int commitInPlace(const std::string& stored);
  void putBack(const std::string& kept, std::int64_t oldSize,
               std::int64_t length);
  void keepSaved();
  void syncDirectoryAfterRename();
  int nameHolds(const file_system::File& file);
  int entryHolds(const std::string& part, const file_system::File& file);
  SaveError fail(SaveError error);
  void removeOwnFiles();
  void removeOwn(file_system::File& file, const std::string& part,
                 const std::string& shownAs);
  void discardTemporary();

  file_system::FileSystem& system_;
  std::string filename_;
  Way way_ = Way::kInPlace;
  // The directory that holds the record, and its name there.
  file_system::Directory directory_;
  std::string part_;
  file_system::File record_;
  file_system::Access access_ = file_system::Access::kReadWrite;
  bool madeThroughLink_ = false;
  file_system::File temporary_;
  std::string temporaryPart_;
  file_system::File saved_;  // the new record, renamed onto the name
  SaveLeftovers left_;
};

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
