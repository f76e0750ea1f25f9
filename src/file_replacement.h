#ifndef TOURNAMASTER_FILE_REPLACEMENT_H_
#define TOURNAMASTER_FILE_REPLACEMENT_H_

// How a record is put under the name the user confirmed: every decision of
// a save, in file_replacement.cpp, over the plain verbs of file_system.h.
// The system decides whether the name may be written: it is opened as a
// shell's `>` opens it, only without emptying it, and its refusal is the
// save's. Then one of three ways, chosen before any byte is written:
// - the name did not exist: the record goes into the file the open made,
//   which a save that fails, or a signal, removes again;
// - a new file beside the old one can take everything that says who may
//   use the old one, and the folder lets it take the name: the record goes
//   to the new file, which replaces the old one whole once it is complete;
// - otherwise the record is written in place, over the old one, in an
//   order that leaves the first seven lines one whole record, old or new,
//   wherever the save stops.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_system.h"

// A reason of begin() for a name that is not a regular file that keeps a
// record: a FIFO, a device, a kernel control file, the program's own
// standard stream. Never an errno value.
constexpr int kNotARegularFile = -1;

class FileReplacement {
 public:
  FileReplacement();
  // Unless commit() succeeded: removes the save's own file, if any.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the name the user confirmed and chooses the way. Returns 0, an
  // errno value, or kNotARegularFile.
  int begin(const std::string& filename);
  // Puts the whole of `text` under the name, each '\n' as the system's
  // line end, and gets it to stable storage. Returns 0 or the errno of the
  // step that failed.
  int commit(const std::string& text);

 private:
  enum class Way { kIntoNewName, kBeside, kInPlace };

  [[nodiscard]] int refusal() const;
  [[nodiscard]] bool mayReplaceByRename() const;
  int beginBeside();
  int commitIntoNewName(const std::string& stored);
  int commitBeside(const std::string& stored);
  int putUnderName(bool& inUse);
  int insteadInPlace(const std::string& stored);
  int commitInPlace(const std::string& stored);
  int roomInPlace(std::size_t length, const file_system::Facts& old);
  int writeInPlace(const std::string& stored, std::int64_t oldSize);
  int finish(file_system::Which which);
  int syncFolder();
  // What a failed save, or a signal meanwhile, removes: the name of
  // `which`, while it still holds `only`.
  void arm(file_system::Which which, const file_system::Identity& only);
  void disarm();

  struct HandlesDeleter {
    void operator()(file_system::SaveHandles* handles) const;
  };

  std::unique_ptr<file_system::SaveHandles, HandlesDeleter> handles_;
  Way way_ = Way::kInPlace;
  file_system::Facts opened_;      // the name's file, as opened
  file_system::Identity newFile_;  // the new file beside it
  bool armed_ = false;
  file_system::Which armedName_ = file_system::Which::kOpened;
  file_system::Identity armedFile_;
  int noRoomBeside_ = 0;  // why no new file could be made, for want of room
};

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
