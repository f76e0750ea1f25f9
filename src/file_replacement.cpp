#include "file_replacement.h"

#include <cerrno>
#include <cstdio>

#include "file_system.h"

namespace {

// No system takes a name this long, and the console keeps no more than
// this of a longer typed word: such a name was cut, and the save would go
// to a file the user never confirmed.
constexpr std::size_t kLongestName = std::size_t{64} * 1024 - 1;

// Refusals that hold on every system, before anything is touched.
int checkName(const std::string& filename) {
  // The system would take a name with a NUL in it as the shorter name
  // before the NUL.
  if (filename.find('\0') != std::string::npos) {
    return EINVAL;
  }
  if (filename.size() > kLongestName) {
    return ENAMETOOLONG;
  }
  return 0;
}

// A new file that finds no room leaves writing in place, but only where
// the system can promise room for the whole record there: a write in place
// that stops part-way has already spoilt the old record.
bool noRoom(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) {
    return true;
  }
#endif
  return error == ENOSPC;
}

// Hidden, and unique enough with the exclusive create behind it.
std::string newFileName(unsigned long long seed, unsigned attempt) {
  const unsigned long long mixed =
      (seed ^
       (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ULL)) &
      0xFFFFFFFFFFULL;
  char name[32];
  static_cast<void>(
      std::snprintf(name, sizeof name, ".tournamaster-%010llx.tmp", mixed));
  return name;
}

}  // namespace

void FileReplacement::HandlesDeleter::operator()(
    file_system::SaveHandles* system) const {
  file_system::deleteSaveHandles(system);
}

FileReplacement::FileReplacement() : system_(file_system::newSaveHandles()) {}

int FileReplacement::begin(const std::string& filename) {
  if (const int error = checkName(filename); error != 0) {
    return error;
  }
  if (const int error = file_system::checkName(*system_, filename);
      error != 0) {
    return error;
  }
  bool created = false;
  if (const int error = file_system::openTarget(*system_, created);
      error != 0) {
    return error;
  }
  if (created) {
    way_ = Way::kIntoNewName;
    return 0;
  }
  if (file_system::mayReplaceByRename(*system_)) {
    const int error = beginBeside();
    if (error == 0) {
      way_ = Way::kBeside;
      return 0;
    }
    if (noRoom(error)) {
      noRoomBeside_ = error;
    }
  }
  way_ = Way::kInPlace;
  return 0;
}

int FileReplacement::beginBeside() {
  const unsigned long long seed = file_system::uniqueNumber();
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    error = file_system::makeNewFile(*system_, newFileName(seed, attempt));
  }
  if (error != 0) {
    return error;
  }
  // Given at once, so that a new file which cannot take them is gone
  // before the record is written anywhere.
  error = file_system::giveProtections(*system_);
  if (error != 0) {
    file_system::removeNewFile(*system_);
  }
  return error;
}

int FileReplacement::write(const char* data, std::size_t size) {
  if (way_ == Way::kInPlace) {
    inPlace_.append(data, size);
    return 0;
  }
  return file_system::write(*system_, data, size);
}

int FileReplacement::commit() {
  int error = 0;
  switch (way_) {
    case Way::kBeside:
      error = file_system::commitNewFile(*system_);
      break;
    case Way::kInPlace:
      error = commitInPlace();
      break;
    case Way::kIntoNewName:
    case Way::kNone:
      // The opened file itself: cut to what was written, and synced.
      error = file_system::commitInPlace(*system_);
      break;
  }
  committed_ = error == 0;
  return error;
}

int FileReplacement::commitInPlace() {
  bool reserved = false;
  int error = file_system::reserveInPlace(*system_, inPlace_.data(),
                                          inPlace_.size(), reserved);
  if (error == 0 && !reserved && noRoomBeside_ != 0) {
    error = noRoomBeside_;
  }
  if (error == 0) {
    error = file_system::write(*system_, inPlace_.data(), inPlace_.size());
  }
  return error != 0 ? error : file_system::commitInPlace(*system_);
}

FileReplacement::~FileReplacement() {
  if (committed_) {
    return;
  }
  if (way_ == Way::kBeside) {
    file_system::removeNewFile(*system_);
  } else if (way_ == Way::kIntoNewName) {
    file_system::removeCreatedTarget(*system_);
  }
}
