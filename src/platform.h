#ifndef TOURNAMASTER_PLATFORM_H_
#define TOURNAMASTER_PLATFORM_H_

// Everything that differs between Windows and POSIX systems, behind one
// interface: platform_posix.cpp and platform_win32.cpp implement it.

#include <cstddef>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

// Readies the process before any stream is used: the standard descriptors
// all open, and a file-size limit reported as an error instead of a kill.
void prepareProcess();

// Reads up to `size` bytes of standard input, waiting for at least one if
// the descriptor is non-blocking. Returns the count, 0 at the end of the
// input, or -1 with errno set.
std::ptrdiff_t readStandardInput(char* buffer, std::size_t size);

// Writes all of `data` to standard output, waiting for room if the
// descriptor is non-blocking. Returns 0 or the errno of the failure.
int writeStandardOutput(const char* data, std::size_t size);

// Best effort: there is nowhere left to report a failure of this one.
void writeStandardError(std::string_view text);

// True for the arguments that ask for the usage text on this system.
bool isHelpOption(std::string_view argument);
// Where the usage text sends the reader for the whole manual.
std::string_view whereTheManualIs();

// Holds the console open until the user presses a key, as the Windows
// command interpreter's PAUSE does. Reads from `in` unless `in` is the
// standard input of a terminal, where it waits for one fresh key press.
void pauseBeforeExit(std::istream& in, std::ostream& out);

// writeRecord's reason for a name that exists but is not a regular file,
// or that the system takes as a device. Never an errno value.
constexpr int kNotARegularFile = -1;

// A new file made beside the one a record is saved under, so that the old
// record is replaced only once the new one is complete: until commit()
// succeeds the target is left exactly as it was, and the new file is
// removed when the object goes.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Checks the name the user confirmed and makes the new file. Returns 0,
  // an errno value, or kNotARegularFile.
  int begin(const std::string& filename);
  // Where the record's stream is to write, once begin() succeeded.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Gets what was written to stable storage and puts it under the name.
  // Returns 0 or the errno of the step that failed.
  int commit();

 private:
  // path_ is a file of ours, to remove unless committed.
  [[nodiscard]] bool madeNewFile() const { return !path_.empty() && !inPlace_; }

  std::filesystem::path path_;    // what the stream writes
  std::filesystem::path target_;  // the name it ends up under
  int fd_ = -1;                   // the new file, held for its sync
  bool inPlace_ = false;          // path_ is the target itself
  bool committed_ = false;
};

#endif  // TOURNAMASTER_PLATFORM_H_
