#ifndef TOURNAMASTER_FILE_SYSTEM_H_
#define TOURNAMASTER_FILE_SYSTEM_H_

// The verbs a save is made of. file_replacement.cpp decides; each system
// file (file_system_posix.cpp, file_system_win32.cpp) does one thing per
// verb and answers 0 or the errno value of what the system said. The save
// calls them through FileSystem, so that a test can stand between the two
// and fail or end any call, as SQLite's test file system does.
//
// Past the first look at a name, every verb acts on what the save holds:
// an open file, or an entry of a directory it holds open, checked to be
// the file it holds. Only nameIdentity() walks the name as typed again,
// and only to look.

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

// A file the save holds, or a directory. What each holds, and how it is
// let go of when it goes, is the system's.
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
  // As it was found or made.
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
  Directory() = default;
  explicit Directory(Native* native) : native_(native) {}
  explicit operator bool() const { return native_ != nullptr; }
  [[nodiscard]] Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native, Close> native_;
};

enum class Kind { kRegular, kDirectory, kOther };

struct Status {
  Kind kind = Kind::kOther;
  // On proc, sysfs and their kind, a message queue's: a write is a command
  // and nothing of it is kept.
  bool keepsNothing = false;
  std::int64_t size = 0;  // bytes
  bool named = true;      // under a name still, not removed
};

enum class Access { kReadWrite, kWrite };

// What a temporary file can be given of the record it replaces.
enum class Protection { kOwner, kExtendedAttributes, kPermissions, kFlags };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- The name
  // The directory that the last part of `name` is in, its links followed,
  // and that part ("." where the name ends in a separator). Where the
  // system would store the name as another, or could not take it whole,
  // EINVAL or ENAMETOOLONG.
  virtual Result<Directory> openDirectory(const std::string& name,
                                          std::string& part) = 0;
  // What `part` leads to, its links followed by the system's own rules;
  // held only to be looked at where the system can hold a file so, and
  // ENOENT where it leads to nothing.
  virtual Result<File> look(Directory& directory, const std::string& part) = 0;
  virtual Result<Status> status(const File& file) = 0;
  virtual Result<bool> isStandardStream(const File& file) = 0;
  // The looked-at file opened to be written, and read with kReadWrite.
  virtual int reopen(File& file, Access access) = 0;
  // An exclusive lock that only other saves heed, until the file goes;
  // EAGAIN at once where another holds one.
  virtual int lock(File& file) = 0;

  // ---- Files the save makes. One it makes only if the name is free is
  // armed: a signal that ends the program, or a console's close, removes
  // it, until remove() or release().
  virtual Result<File> create(Directory& directory,
                              const std::string& part) = 0;
  // The file a link to nothing under `part` names, made as the shell's `>`
  // makes it: whoever made it, it is not armed.
  virtual Result<File> createThroughLink(Directory& directory,
                                         const std::string& part,
                                         Access access) = 0;
  // Hidden, for the save's user alone, never through a link.
  virtual Result<File> createTemporary(Directory& directory,
                                       const std::string& part) = 0;
  // Removes the entry `part` if it still holds `file`, and disarms it
  // once it is gone: a signal between the two finds it still armed.
  virtual int remove(Directory& directory, const std::string& part,
                     File& file) = 0;
  // The save keeps the armed file where it is.
  virtual void release(File& file) = 0;

  // ---- Where a file is
  // The file the entry itself is, a link not followed.
  virtual Result<Identity> entryIdentity(const Directory& directory,
                                         const std::string& part) = 0;
  // The file the name as typed leads to now.
  virtual Result<Identity> nameIdentity(const std::string& name) = 0;
  // The directory that holds `file`, found as `part` of `foundIn`, and its
  // name there: through a link, the directory of the file it leads to.
  // Checked to hold it.
  virtual Result<Directory> locate(const File& file, const Directory& foundIn,
                                   std::string& part) = 0;
  // Whether the directory refuses to rename or remove names (append-only,
  // immutable); true where that cannot be known.
  virtual Result<bool> isAppendOnlyOrImmutable(const Directory& directory) = 0;

  // ---- What a replacement is given: true where `to` now has what `from`
  // has of it, or neither has any.
  virtual bool give(Protection what, const File& from, File& to) = 0;

  // ---- Data
  virtual int readAt(File& file, std::int64_t offset, char* data,
                     std::size_t size) = 0;
  virtual int writeAt(File& file, std::int64_t offset,
                      std::string_view data) = 0;
  virtual int setLength(File& file, std::int64_t length) = 0;
  virtual int sync(File& file) = 0;
  // The longest file this process may write (a file-size limit).
  virtual std::int64_t fileSizeLimit() = 0;

  // ---- Names in a directory
  // Swaps two names in one step; false where the system or its file
  // system cannot.
  virtual Result<bool> exchange(Directory& directory, const std::string& a,
                                const std::string& b) = 0;
  // `from`, under `fromPart`, takes the name `toPart` in one step.
  virtual int rename(Directory& directory, File& from,
                     const std::string& fromPart,
                     const std::string& toPart) = 0;
  virtual int syncDirectory(Directory& directory) = 0;

  // ---- What would end the program waits while signals are blocked: the
  // steps between happen all, or the state between them is one the save
  // may leave.
  virtual void blockSignals() = 0;
  virtual void unblockSignals() = 0;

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
