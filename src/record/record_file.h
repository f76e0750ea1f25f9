#ifndef TOURNAMASTER_RECORD_RECORD_FILE_H_
#define TOURNAMASTER_RECORD_RECORD_FILE_H_

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

#include "file_replacement.h"
#include "record/Character.h"

// The save conversation's output file stream. writeRecord opens it on the
// file replacement it began; every flush is handed on to that at once, so
// a write that fails fails the stream there, and error() says why.
class RecordStream : public std::ostream {
 public:
  RecordStream();
  void open(FileReplacement& file);
  [[nodiscard]] bool isOpen() const { return buffer_.file != nullptr; }
  // Hands on what is left and lets go of the file. Returns 0 or the errno
  // of the first write that failed.
  int close();
  // The errno of the first write that failed, or 0.
  [[nodiscard]] int error() const { return buffer_.error; }

 private:
  struct Buffer : std::streambuf {
    Buffer() { setp(data, data + sizeof data); }
    int_type overflow(int_type c) override;
    int sync() override;

    FileReplacement* file = nullptr;
    int error = 0;
    char data[512] = {};
  };
  Buffer buffer_;
};

// Writes the seven-line record under `filename` through `saveFile`, then
// closes it. Returns 0 once the record is on stable storage under that
// name; otherwise the errno of the first step that failed, or
// kNotARegularFile.
int writeRecord(RecordStream& saveFile, const std::string& filename,
                const Character& player);

// What the user is told about writeRecord's failure `error`.
std::string saveErrorReason(int error);

#endif  // TOURNAMASTER_RECORD_RECORD_FILE_H_
