/*
 * Puts 64 KiB buffers between the iostreams and the system's read and write functions. Input is
 * refilled by underflow() when the buffer runs dry; output gathers until it is full or flushed,
 * then goes out through drain() and write(). The first write error is remembered in the buffer and
 * does not show in the stream's state. Nothing flushes on destruction, so closeStandardOutput()
 * has to be called last.
 */
#include "standard_streams.h"

#include <cstring>
#include <streambuf>
#include <string>

namespace {

class StandardInputBuffer : public std::streambuf {
 public:
  StandardInputBuffer() { setg(buffer_, buffer_, buffer_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    // A read that fails (a device error, a descriptor that cannot be read)
    // leaves nothing more to answer with: to the dialogue it is the end.
    const std::ptrdiff_t count = readStandardInput(buffer_, kSize);
    if (count <= 0) {
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  char buffer_[kSize];
};

class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() { setp(buffer_, buffer_ + kSize); }
  // The errno of the first write that failed, or 0.
  [[nodiscard]] int error() const { return error_; }

 protected:
  // drain() empties the buffer even when the write fails, so there is room for `c`, and the stream
  // never sees a failure.
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // Text that does not fit drains the buffer first, which keeps the order. With 60000 bytes held,
  // 10000 more exceed the 5536 free: the 60000 go out and the 10000 are copied in. A piece of
  // 65536 or more then skips the buffer.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const auto length = static_cast<std::size_t>(size);
    if (length > static_cast<std::size_t>(epptr() - pptr())) {
      drain();
      if (length >= kSize) {
        write(data, length);
        return size;
      }
    }
    std::memcpy(pptr(), data, length);
    pbump(static_cast<int>(length));
    return size;
  }

  int sync() override {
    drain();
    return 0;
  }

 private:
  void write(const char* data, std::size_t size) {
    // After one failure later output is dropped, so the error kept is the first.
    if (error_ == 0 && size != 0) {
      error_ = writeStandardOutput(data, size);
    }
  }

  void drain() {
    write(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + kSize);
  }

  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  char buffer_[kSize];
  int error_ = 0;
};

StandardInputBuffer& inputBuffer() {
  static StandardInputBuffer buffer;
  return buffer;
}

StandardOutputBuffer& outputBuffer() {
  static StandardOutputBuffer buffer;
  return buffer;
}

}  // namespace

std::istream& standardInput() {
  static std::istream stream(&inputBuffer());
  return stream;
}

std::ostream& standardOutput() {
  static std::ostream stream(&outputBuffer());
  return stream;
}

bool closeStandardOutput() {
  // Flushed before asking for the error, since this may be the write that fails.
  standardOutput().flush();
  const int error = outputBuffer().error();
  if (error != 0) {
    writeStandardError(std::string("tournamaster: write error: ") +
                       std::strerror(error) + "\n");
  }
  return error == 0;
}
