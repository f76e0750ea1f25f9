#include "record/record_file.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "file_replacement.h"

namespace {

// Some C libraries fail a stream operation without setting errno; the user
// must still get a reason rather than "Success".
int lastError() { return errno != 0 ? errno : EIO; }

}  // namespace

int writeRecord(std::ofstream& saveFile, const std::string& filename,
                const Character& player) {
  // The system would take a name with a NUL in it as the shorter name
  // before the NUL, and the record would land in a file the user never
  // confirmed.
  if (filename.find('\0') != std::string::npos) {
    return EINVAL;
  }
  FileReplacement replacement;
  if (const int error = replacement.begin(filename); error != 0) {
    return error;
  }
  errno = 0;
  saveFile.open(replacement.path(), std::ios::out | std::ios::trunc);
  if (!saveFile.is_open()) {
    return lastError();
  }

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
    errno = 0;
    // std::endl hands each line to the system as it is written, so a
    // write the system refuses (a full disk, a file-size limit) fails
    // here with its reason; one it reports only later fails the sync.
    saveFile << line << std::endl;
    if (!saveFile) {
      const int error = lastError();
      saveFile.close();
      return error;
    }
  }

  errno = 0;
  saveFile.close();
  if (saveFile.fail()) {
    return lastError();
  }
  return replacement.commit();
}

std::string saveErrorReason(int error) {
  if (error == kNotARegularFile) {
    return "Not a regular file";
  }
  return std::strerror(error);
}
