#include "file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "file_system.h"
#include "text_limits.h"

namespace fs = file_system;
using fs::Which;

namespace {

// beginBeside()'s word for a new file that cannot take everything the old
// one has: the record is then written in place.
constexpr int kCannotKeepAll = -2;

// A new file that finds no room leaves writing in place, but only where
// room for the whole record there is sure.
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

// The record as the system's text files store it: the one place its line
// ends are made.
std::string storedText(const std::string& text) {
  const std::string_view end = fs::kLineEnd;
  if (end == "\n") {
    return text;
  }
  std::string stored;
  stored.reserve(text.size() + text.size() / 4);
  for (const char c : text) {
    if (c == '\n') {
      stored.append(end);
    } else {
      stored.push_back(c);
    }
  }
  return stored;
}

// For as long as it lives, whatever would end the program waits: the steps
// inside it happen all, or, for what no program can hold off, the state
// between them is still one the save may leave.
class Held {
 public:
  Held() { fs::hold(); }
  ~Held() { fs::letIn(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

}  // namespace

void FileReplacement::HandlesDeleter::operator()(
    fs::SaveHandles* handles) const {
  fs::deleteSaveHandles(handles);
}

FileReplacement::FileReplacement() : handles_(fs::newSaveHandles()) {}

FileReplacement::~FileReplacement() {
  if (armed_) {
    fs::removeName(*handles_, armedName_, armedFile_);
    disarm();
  }
}

void FileReplacement::arm(Which which, const fs::Identity& only) {
  fs::armCleanup(*handles_, which, only);
  armed_ = true;
  armedName_ = which;
  armedFile_ = only;
}

void FileReplacement::disarm() {
  fs::disarmCleanup();
  armed_ = false;
}

int FileReplacement::begin(const std::string& filename) {
  // The system would take a name with a NUL in it as the shorter name
  // before the NUL.
  if (filename.find('\0') != std::string::npos) {
    return EINVAL;
  }
  if (filename.size() >= kLongestKeptText) {
    return ENAMETOOLONG;
  }
  fs::Kind kind = fs::Kind::kAbsent;
  if (const int error = fs::kindOf(*handles_, filename, kind); error != 0) {
    return error;
  }
  // A FIFO would hang the save and a device swallow the record: refused
  // before any open can touch them. A directory is the open's to refuse.
  if (kind == fs::Kind::kNotAFile) {
    return kNotARegularFile;
  }
  if (kind == fs::Kind::kStoredAsAnother) {
    return EINVAL;
  }
  // In force before the save has a file of its own.
  fs::prepareCleanup(*handles_);
  bool created = false;
  {
    // A file the open makes is armed for removal before anything can end
    // the program. An existing record's open may wait for a lease to be
    // broken, and stays interruptible.
    std::optional<Held> held;
    if (kind == fs::Kind::kAbsent) {
      held.emplace();
    }
    if (const int error = fs::openName(*handles_, created); error != 0) {
      return error;
    }
    if (const int error = fs::factsOf(*handles_, Which::kOpened, opened_);
        error != 0) {
      return error;
    }
    if (created) {
      arm(Which::kOpened, opened_.identity);
    }
  }
  if (const int error = refusal(); error != 0) {
    return error;
  }
  if (created) {
    way_ = Way::kIntoNewName;
    return 0;
  }
  if (mayReplaceByRename()) {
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

int FileReplacement::refusal() const {
  // A kernel's control file would take the record as a command and keep
  // nothing of it.
  if (!opened_.regular || !opened_.keepsData) {
    return kNotARegularFile;
  }
  // The record would take the place of the transcript being written or
  // the script being read.
  for (int fd = 0; fd <= 2; ++fd) {
    fs::Identity stream;
    if (fs::standardStream(fd, stream) && stream == opened_.identity) {
      return kNotARegularFile;
    }
  }
  return 0;
}

bool FileReplacement::mayReplaceByRename() const {
  const fs::Surroundings around = fs::surroundingsOf(*handles_);
  return around.located && around.ownerGiven && around.folderTakesNames &&
         !around.folderFixed && !around.mountPoint && around.attributesGiven;
}

int FileReplacement::beginBeside() {
  const unsigned long long seed = fs::uniqueNumber();
  {
    const Held held;
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      error = fs::makeNewFile(*handles_, newFileName(seed, attempt));
    }
    if (error != 0) {
      return error;
    }
    fs::Facts made;
    error = fs::factsOf(*handles_, Which::kNew, made);
    if (error != 0) {
      return error;
    }
    newFile_ = made.identity;
    arm(Which::kNew, newFile_);
  }
  // Given at once, so that a new file which cannot take them is gone
  // before the record is written anywhere.
  bool all = false;
  int error = fs::giveProtections(*handles_, all);
  if (error == 0 && !all) {
    error = kCannotKeepAll;
  }
  if (error != 0) {
    static_cast<void>(fs::close(*handles_, Which::kNew));
    fs::removeName(*handles_, Which::kNew, newFile_);
    disarm();
  }
  return error;
}

int FileReplacement::commit(const std::string& text) {
  const std::string stored = storedText(text);
  // A write that stops at a file-size limit has torn whatever it wrote
  // over: refused before the first byte.
  if (static_cast<std::int64_t>(stored.size()) > fs::longestFile()) {
    return EFBIG;
  }
  int error = 0;
  switch (way_) {
    case Way::kIntoNewName:
      error = commitIntoNewName(stored);
      break;
    case Way::kBeside:
      error = commitBeside(stored);
      break;
    case Way::kInPlace:
      error = commitInPlace(stored);
      break;
  }
  return error;
}

int FileReplacement::commitIntoNewName(const std::string& stored) {
  // One write: whatever stops the save leaves the name absent, empty or
  // whole.
  int error =
      fs::writeAt(*handles_, Which::kOpened, 0, stored.data(), stored.size());
  if (error == 0) {
    error = finish(Which::kOpened);
  }
  if (error == 0) {
    error = syncFolder();
  }
  if (error == 0) {
    disarm();
  }
  return error;
}

int FileReplacement::commitBeside(const std::string& stored) {
  int error =
      fs::writeAt(*handles_, Which::kNew, 0, stored.data(), stored.size());
  if (error == 0) {
    error = fs::giveWhatWritingClears(*handles_, Which::kNew);
  }
  if (error == 0) {
    error = finish(Which::kNew);
  }
  bool inUse = false;
  if (error == 0) {
    error = putUnderName(inUse);
  }
  if (error == 0 && inUse) {
    return insteadInPlace(stored);
  }
  return error != 0 ? error : syncFolder();
}

int FileReplacement::insteadInPlace(const std::string& stored) {
  // Another program holds the record open (a viewer, an indexer), and the
  // system will not rename over it; it is still the old record, whole.
  fs::removeName(*handles_, Which::kNew, newFile_);
  disarm();
  fs::Facts now;
  int error = fs::reopen(*handles_);
  if (error == 0) {
    error = fs::factsOf(*handles_, Which::kOpened, now);
  }
  if (error == 0 && now.identity != opened_.identity) {
    error = EAGAIN;  // another file has taken the name
  }
  return error != 0 ? error : commitInPlace(stored);
}

int FileReplacement::putUnderName(bool& inUse) {
  const Held held;
  bool exchanged = false;
  if (const int error = fs::exchange(*handles_, exchanged); error != 0) {
    return error;
  }
  if (!exchanged) {
    // Without an exchange the name is checked, then renamed over: a file
    // put under the name between the two is replaced unseen.
    fs::Identity now;
    if (const int error = fs::identityUnder(*handles_, Which::kOpened, now);
        error != 0) {
      return error;
    }
    if (now != opened_.identity) {
      return EAGAIN;  // another file has taken the name
    }
    if (const int error = fs::renameOver(*handles_, inUse);
        error != 0 || inUse) {
      return error;
    }
    disarm();  // the new file's own name is gone
    return 0;
  }
  fs::Identity swapped;
  int error = fs::identityUnder(*handles_, Which::kNew, swapped);
  if (error == 0 && swapped != opened_.identity) {
    error = EAGAIN;  // another file had taken the name: it goes back
  }
  if (error != 0) {
    bool back = false;
    static_cast<void>(fs::exchange(*handles_, back));
    return error;
  }
  // The new file's old name now holds the old record, which goes.
  arm(Which::kNew, opened_.identity);
  fs::removeName(*handles_, Which::kNew, opened_.identity);
  disarm();
  return 0;
}

int FileReplacement::commitInPlace(const std::string& stored) {
  fs::Facts now;
  int error = fs::factsOf(*handles_, Which::kOpened, now);
  if (error == 0) {
    error = roomInPlace(stored.size(), now);
  }
  if (error != 0) {
    return error;
  }
  {
    // The writes and the cut as one: no catchable signal comes between.
    const Held held;
    error = writeInPlace(stored, now.size);
    if (error == 0) {
      // Best effort: the record is written, and the kernel lets only the
      // owner give back the set-ID bits it took.
      static_cast<void>(fs::giveWhatWritingClears(*handles_, Which::kOpened));
    }
  }
  return error != 0 ? error : finish(Which::kOpened);
}

int FileReplacement::roomInPlace(std::size_t length, const fs::Facts& old) {
  const auto size = static_cast<std::int64_t>(length);
  bool reserved = false;
  if (const int error = fs::reserve(*handles_, size, reserved); error != 0) {
    return error;  // no room: the old record is as it was
  }
  if (reserved) {
    return 0;
  }
  // The part past the old end is written first, and finds its own room;
  // the part over the old bytes needs the storage they have, or free room.
  if (old.allocated >= std::min(size, old.size)) {
    return 0;
  }
  if (fs::freeBytes(*handles_) >= size) {
    return 0;
  }
  return noRoomBeside_ != 0 ? noRoomBeside_ : ENOSPC;
}

int FileReplacement::writeInPlace(const std::string& stored,
                                  std::int64_t oldSize) {
  const auto length = static_cast<std::int64_t>(stored.size());
  if (length > oldSize) {
    // The part past the old end first: where it cannot be written, the
    // file is cut back to its old end, the old record whole.
    const int error =
        fs::writeAt(*handles_, Which::kOpened, oldSize, stored.data() + oldSize,
                    static_cast<std::size_t>(length - oldSize));
    if (error != 0) {
      static_cast<void>(fs::setLength(*handles_, Which::kOpened, oldSize));
      return error;
    }
    return fs::writeAt(*handles_, Which::kOpened, 0, stored.data(),
                       static_cast<std::size_t>(oldSize));
  }
  const int error =
      fs::writeAt(*handles_, Which::kOpened, 0, stored.data(), stored.size());
  // Cut only what is longer than the record: some file systems refuse to
  // set a length at all, even the one it has.
  if (error != 0 || oldSize == length) {
    return error;
  }
  return fs::setLength(*handles_, Which::kOpened, length);
}

int FileReplacement::finish(Which which) {
  const int error = fs::sync(*handles_, which);
  const int closed = fs::close(*handles_, which);
  return error != 0 ? error : closed;
}

int FileReplacement::syncFolder() {
  // A folder that cannot be synced by its nature is no failure; one whose
  // sync fails is: the name may not survive a crash.
  bool synced = false;
  return fs::syncFolder(*handles_, synced);
}
