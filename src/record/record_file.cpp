#include "record/record_file.h"

#include <cerrno>
#include <cstring>

RecordStream::RecordStream() : std::ostream(&buffer_) {
  setstate(std::ios::badbit);  // unopened: nothing written goes anywhere
}

void RecordStream::open(FileReplacement& file) {
  buffer_.file = &file;
  buffer_.error = 0;
  clear();
}

int RecordStream::close() {
  if (buffer_.file != nullptr && buffer_.pubsync() != 0) {
    setstate(std::ios::badbit);
  }
  buffer_.file = nullptr;
  setstate(std::ios::badbit);
  return buffer_.error;
}

RecordStream::Buffer::int_type RecordStream::Buffer::overflow(int_type c) {
  if (sync() != 0) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int RecordStream::Buffer::sync() {
  const auto size = static_cast<std::size_t>(pptr() - pbase());
  setp(data, data + sizeof data);
  if (error == 0 && size != 0 && file != nullptr) {
    error = file->write(data, size);
  }
  return error == 0 ? 0 : -1;
}

int writeRecord(RecordStream& saveFile, const std::string& filename,
                const Character& player) {
  FileReplacement replacement;
  if (const int error = replacement.begin(filename); error != 0) {
    return error;
  }
  saveFile.open(replacement);
  const std::string lines[] = {
      player.name,
      std::to_string(player.hp),
      std::to_string(player.atk),
      std::to_string(player.def),
      std::to_string(player.spd),
      std::to_string(player.luk),
      std::to_string(player.wins),
  };
  for (const std::string& line : lines) {
    // std::endl hands each line on as it is written, so a write the
    // system refuses (a full disk, a file-size limit) fails here with its
    // reason; a record written in place, held until the commit, and a
    // failure the system reports only later fail the commit instead.
    saveFile << line << std::endl;
    if (!saveFile) {
      saveFile.close();
      return saveFile.error() != 0 ? saveFile.error() : EIO;
    }
  }
  if (const int error = saveFile.close(); error != 0) {
    return error;
  }
  return replacement.commit();
}

std::string saveErrorReason(int error) {
  if (error == kNotARegularFile) {
    return "Not a regular file";
  }
  return std::strerror(error);
}
