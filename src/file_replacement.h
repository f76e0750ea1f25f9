#ifndef TOURNAMASTER_FILE_REPLACEMENT_H_
#define TOURNAMASTER_FILE_REPLACEMENT_H_

// How a record file is put under the name the user confirmed:
// file_replacement_posix.cpp and file_replacement_win32.cpp.

#include <filesystem>
#include <string>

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

#endif  // TOURNAMASTER_FILE_REPLACEMENT_H_
