#ifndef TOURNAMASTER_FILE_SYSTEM_H_
#define TOURNAMASTER_FILE_SYSTEM_H_

// The verbs a save is made of. file_replacement.cpp decides; each system
// file (file_system_posix.cpp, file_system_win32.cpp) does one thing per
// verb and turns the system's answer into 0 or an errno value. The save
// calls them through FileSystem, so that a test can stand between the two
// and fail or end any call, as SQLite's test file system does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace file_system {

// Who a file is: two names whose identities are equal name one file.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const Identity& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const Identity& other) const { return !(*this == other); }
};

// A value, or the errno value that says why there is none.
template <typename T>
struct Result {
  int error = 0;
  T value{};
};

// An open file of the save's, with the name it has in its directory; or
// a directory. What each holds, and how it is closed when it goes, is the
// system's.
class File {
 public:
  struct Native;
  struct Close {
    void operator()(Native* native) const;
  };
  File() = default;
  explicit File(Native* native) : native_(native) {}
  // Whether it stands for a file at all.
  explicit operator bool() const { return native_ != nullptr; }
  [[nodiscard]] Native& native() const { return *native_; }
  // As it was opened or made.
  [[nodiscard]] Identity identity() const;

 private:
  std::unique_ptr<Native, Close> native_;
};

class Directory {
 public:
  struct Native;
  struct Close {
    void operator()(Native* native) const;
  };
  // The working directory.
  Directory();
  explicit Directory(Native* native) : native_(native) {}
  [[nodiscard]] Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native, Close> native_;
};

// What a name leads to, its links followed.
enum class Kind {
  kAbsent,
  kDanglingLink,      // a symbolic link to nothing: an open makes its file
  kExisting,          // a file or a directory
  kNotAFile,          // a FIFO, socket or device, or a name taken as one
  kNotStoredAsTyped,  // the system would store it under another name
};

enum class Open {
  kCreate,           // only if the name is free
  kThroughLink,      // the file a dangling link names
  kExisting,         // as the shell's `>` opens it, without emptying it
  kExistingWaiting,  // the same, waiting a moment for a lease on it to go
};

enum class Access { kReadWrite, kWrite };

struct Status {
  bool regular = false;
  bool pseudo = false;    // on proc, sysfs and their kind: a write is a command
  std::int64_t size = 0;  // bytes
};

// What a temporary file can be given of the record it replaces.
enum class Protection { kOwner, kPermissions, kExtendedAttributes, kFlags };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- The name
  virtual Result<Kind> lookUp(const std::string& name) = 0;
  // Opens it for writing, following its links. The file is known by
  // `name` until locate() finds its directory.
  virtual Result<File> open(const std::string& name, Open how,
                            Access access) = 0;
  virtual Result<Status> status(const File& file) = 0;
  virtual Result<bool> isStandardStream(const File& file) = 0;
  // Which file `name` leads to now, through its links.
  virtual Result<Identity> identityOf(const std::string& name) = 0;
  // The directory that holds the file `name` opened, and the file's name
  // in it, which the file is known by from then on.
  virtual Result<Directory> locate(File& file, const std::string& name) = 0;
  // The directory a file known by the name it was opened with is in.
  virtual Directory workingDirectory() = 0;
  // Whether the directory refuses to rename or remove names (append-only,
  // immutable); true where that cannot be known.
  virtual Result<bool> isAppendOnlyOrImmutable(const Directory& directory) = 0;
  // An exclusive lock that only other saves heed, until the file closes;
  // EWOULDBLOCK at once where another program holds one.
  virtual int lock(File& file) = 0;

  // ---- A temporary file in the same directory
  virtual Result<File> createTemporary(Directory& directory,
                                       const std::string& name) = 0;
  // true where `to` now has what `from` has of `what`, or neither has any;
  // false where it cannot be given.
  virtual bool give(Protection what, const File& from, File& to) = 0;

  // ---- Data and storage
  virtual int readAt(File& file, std::int64_t offset, char* data,
                     std::size_t size) = 0;
  virtual int writeAt(File& file, std::int64_t offset,
                      std::string_view data) = 0;
  virtual int setLength(File& file, std::int64_t length) = 0;
  virtual int sync(File& file) = 0;
  // The longest file this process may write (a file-size limit).
  virtual std::int64_t fileSizeLimit() = 0;

  // ---- Names in the directory
  // Swaps the names of `a` and `b` in one step; false where the system or
  // the file system cannot. Each file keeps its name: a has b's after.
  virtual Result<bool> exchange(Directory& directory, File& a, File& b) = 0;
  // `from` takes the name of `over`, which is left with none.
  virtual int rename(Directory& directory, File& from, File& over) = 0;
  // Opens the file's name again where the system had to let go of it.
  virtual int reopen(Directory& directory, File& file, Access access) = 0;
  // Which file the file's name holds now.
  virtual Result<Identity> identityUnder(const Directory& directory,
                                         const File& file) = 0;
  virtual int syncDirectory(Directory& directory) = 0;

  // ---- What a signal, or a console's close, removes first
  // For as long as the save lasts, what would end the program while
  // nobody else handles it first removes the armed file.
  virtual void startCleanup() = 0;
  virtual void endCleanup() = 0;
  // What would end the program waits while signals are blocked.
  virtual void blockSignals() = 0;
  virtual void unblockSignals() = 0;
  // The file that the cleanup, and removeArmed(), remove: the file's name
  // in `directory`, for as long as it holds the file.
  virtual void arm(const Directory& directory, const File& file) = 0;
  virtual void disarm() = 0;
  virtual int removeArmed() = 0;

  // A number that differs from run to run, for a temporary file's name.
  // Never the C library's rand(): its sequence belongs to the gauge.
  virtual std::uint64_t temporaryNameSeed() = 0;
  // The line end of this system's text files.
  [[nodiscard]] virtual std::string_view lineEnd() const = 0;
};

// The system's own.
FileSystem& systemFileSystem();

}  // namespace file_system

#endif  // TOURNAMASTER_FILE_SYSTEM_H_
