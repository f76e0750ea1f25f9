#ifndef TOURNAMASTER_STANDARD_STREAMS_H_
#define TOURNAMASTER_STANDARD_STREAMS_H_

#include <istream>
#include <ostream>
#include <streambuf>

// Standard input as a stream buffer of the program's own: large reads,
// and a descriptor left non-blocking by the parent waits instead of
// reading as the end of the input.
class StandardInputBuffer : public std::streambuf {
 public:
  StandardInputBuffer();

 protected:
  int_type underflow() override;

 private:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  char buffer_[kSize];
};

// Standard output the same way. A write that fails is kept, so that it
// can be reported once at exit, and what follows it is dropped: the
// dialogue goes on, the record can still be saved.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer();
  // The errno of the first write that failed, or 0.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  void write(const char* data, std::size_t size);
  void drain();

  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  char buffer_[kSize];
  int error_ = 0;
};

// The process's standard streams, on the buffers above.
std::istream& standardInput();
std::ostream& standardOutput();

// Flushes standard output and, if any of it could not be written, says so
// on standard error with the system's reason.
void closeStandardOutput();

#endif  // TOURNAMASTER_STANDARD_STREAMS_H_
