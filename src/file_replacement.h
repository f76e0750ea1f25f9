#ifndef TOURNAMASTER_FILE_REPLACEMENT_H_
#define TOURNAMASTER_FILE_REPLACEMENT_H_

// How a record is put under the name the user confirmed. The system
// decides whether that name may be written: it is opened the way a shell's
// `>` opens it, only without emptying it, and its refusal is the save's.
// Then one of three ways, chosen before anything is made:
// - the name did not exist: the record is written into the file that the
//   open made, and a save that fails removes it again;
// - a new file beside the old one can take everything that says who may
//   use the old one (owner, group, mode, ACL, extended attributes; on
//   Windows its attributes and security), and a rename can put it under
//   the name: the record goes to the new file, which replaces the old one
//   whole only once complete, so a failure leaves the old record as it was;
// - otherwise the record is written in place, over the old one, which keeps
//   all of that. The whole record is held until commit(), and room for it
//   made sure of first, so that a full disk refuses the save with the old
//   record untouched; a device that fails part-way can still cut it short.
//
// file_replacement.cpp holds these decisions; file_system_posix.cpp
// and file_system_win32.cpp the system's primitives they use.

#include <cstddef>
#include <memory>
#include <string>

namespace file_system {
struct SaveHandles;  // each system's handles and what it found, in its own file
}  // namespace file_system

// A reason of begin() for a name that exists but is not a regular file, or
// that the system takes as a device. Never an errno value.
constexpr int kNotARegularFile = -1;

class FileReplacement {
 public:
  FileReplacement();
  // Unless commit() succeeded: removes the new file, or the file that
  // begin() made under the name.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the name the user confirmed and chooses the way. Returns 0, an
  // errno value, or kNotARegularFile.
  int begin(const std::string& filename);
  // Writes text, each '\n' as the system's text line end; written in place,
  // it is held for commit(). Returns 0 or the errno of the write that
  // failed.
  int write(const char* data, std::size_t size);
  // Gets what was written to stable storage under the name. Returns 0 or
  // the errno of the step that failed.
  int commit();

 private:
  enum class Way { kNone, kIntoNewName, kBeside, kInPlace };

  int beginBeside();
  int commitInPlace();

  struct HandlesDeleter {
    void operator()(file_system::SaveHandles* system) const;
  };

  std::unique_ptr<file_system::SaveHandles, HandlesDeleter> system_;
  Way way_ = Way::kNone;
  std::string inPlace_;   // the record, until its room is sure
  int noRoomBeside_ = 0;  // why no new file could be made, for want of room
  bool committed_ = false;
};

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
