#include "file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "file_system.h"
#include "text_limits.h"

namespace fs = file_system;

namespace {

// How often a save starts again on what the name holds once another save
// has let go of it, and how many names it tries for a temporary file.
constexpr int kAttempts = 100;
// beginOnce()'s word for "the name no longer holds the file it locked".
constexpr int kStartAgain = -2;

// What a save replaces a record with must carry all of these, or the
// record is written in place instead.
constexpr fs::Protection kProtections[] = {
    fs::Protection::kOwner, fs::Protection::kPermissions,
    fs::Protection::kExtendedAttributes, fs::Protection::kFlags};

// A temporary file that finds no room leaves writing in place, but only
// where room for the whole record there is sure.
bool noRoom(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) {
    return true;
  }
#endif
  return error == ENOSPC;
}

// Hidden, and unique enough with the exclusive create behind it.
std::string temporaryName(std::uint64_t seed, int attempt) {
  const std::uint64_t mixed =
      (seed ^ (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL)) &
      0xFFFFFFFFFFULL;
  char name[32];
  static_cast<void>(std::snprintf(name, sizeof name,
                                  ".tournamaster-%010llx.tmp",
                                  static_cast<unsigned long long>(mixed)));
  return name;
}

// The record as the system's text files store it: the one place its line
// ends are made.
std::string storedText(const std::string& text, std::string_view end) {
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

// The system will not put another file under the name where it is: a
// mount point, or a record another program holds open on Windows. It is
// written in place.
bool heldWhereItIs(int error) { return error == EBUSY || error == EACCES; }

// A file system without locks: the save goes on unlocked.
bool noLocks(int error) {
  return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTSUP || error == EINVAL;
}

// A directory whose file system has no sync for directories, or that this
// user holds by its path alone: nothing to wait for.
bool cannotBeSynced(int error) {
  return error == EINVAL || error == EBADF || error == EROFS;
}

// For as long as it lives, what would end the program waits: the steps
// inside happen all, or the state between them is one the save may leave.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(fs::FileSystem& system) : system_(system) {
    system_.blockSignals();
  }
  ~SignalsBlocked() { system_.unblockSignals(); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  fs::FileSystem& system_;
};

}  // namespace

FileReplacement::FileReplacement(fs::FileSystem& system) : system_(system) {}

FileReplacement::~FileReplacement() {
  if (cleanupStarted_) {
    static_cast<void>(system_.removeArmed());
    system_.endCleanup();
  }
}

void FileReplacement::discardTemporary() {
  static_cast<void>(system_.close(temporary_));
  static_cast<void>(system_.removeArmed());
  temporary_ = fs::File();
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
  filename_ = filename;
  // In force before the save has a file of its own.
  system_.startCleanup();
  cleanupStarted_ = true;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int error = beginOnce();
    if (error != kStartAgain) {
      return error;
    }
  }
  return EAGAIN;
}

int FileReplacement::beginOnce() {
  const fs::Result<fs::Kind> kind = system_.lookUp(filename_);
  if (kind.error != 0) {
    return kind.error;
  }
  // A FIFO would hang the save and a device swallow the record: refused
  // before any open can touch them.
  if (kind.value == fs::Kind::kNotAFile) {
    return kNotARegularFile;
  }
  if (kind.value == fs::Kind::kStoredAsAnother) {
    return EINVAL;
  }
  if (const int error = openRecord(kind.value); error != 0) {
    return error;
  }
  if (const int error = lockRecord(); error != 0) {
    return error;
  }
  const fs::Result<fs::Facts> facts = system_.facts(record_);
  if (facts.error != 0) {
    return facts.error;
  }
  // A kernel's control file would take the record as a command and keep
  // nothing of it.
  if (!facts.value.regular || !facts.value.storesData) {
    return kNotARegularFile;
  }
  // The record would take the place of the transcript being written or the
  // script being read.
  if (system_.isStandardStream(record_).value) {
    return kNotARegularFile;
  }
  if (created_ && facts.value.size == 0) {
    way_ = Way::kIntoNewName;
    return 0;
  }
  if (created_) {
    // Another program has written into the file this save made: it is
    // theirs now, and no longer this save's to remove.
    system_.disarm();
    created_ = false;
  }
  way_ = located_ && prepareBeside() ? Way::kBeside : Way::kInPlace;
  return 0;
}

int FileReplacement::openRecord(fs::Kind kind) {
  if (kind == fs::Kind::kAbsent || kind == fs::Kind::kDanglingLink) {
    // A file the open makes is armed for removal before anything can end
    // the program.
    const SignalsBlocked blocked(system_);
    fs::Result<fs::File> made = system_.open(
        filename_,
        kind == fs::Kind::kAbsent ? fs::Open::kCreate : fs::Open::kThroughLink,
        fs::Access::kWrite);
    if (made.error == 0) {
      record_ = std::move(made.value);
      created_ = true;
      locateRecord();
      system_.arm(directory_, record_);
      return 0;
    }
    // EEXIST: the name was taken meanwhile, and is opened as it is now.
    if (made.error != EEXIST) {
      return made.error;
    }
  }
  // Read too, where the user may, so that what a write in place goes over
  // can be put back. An existing record's open may wait for a lease to be
  // broken, and stays interruptible.
  fs::Access access = fs::Access::kReadWrite;
  fs::Result<fs::File> opened =
      system_.open(filename_, fs::Open::kExisting, access);
  if (opened.error == EACCES) {
    access = fs::Access::kWrite;
    opened = system_.open(filename_, fs::Open::kExisting, access);
  }
  if (opened.error == EWOULDBLOCK) {
    opened = system_.open(filename_, fs::Open::kExistingWaiting, access);
  }
  if (opened.error != 0) {
    return opened.error;
  }
  record_ = std::move(opened.value);
  readable_ = access == fs::Access::kReadWrite;
  locateRecord();
  return 0;
}

void FileReplacement::locateRecord() {
  fs::Result<fs::Directory> located = system_.locate(record_, filename_);
  located_ = located.error == 0;
  directory_ = located_ ? std::move(located.value) : system_.workingDirectory();
}

int FileReplacement::lockRecord() {
  int error = system_.lock(record_, false);
  if (error == EWOULDBLOCK) {
    // Another save has it. A file this save made is then no longer its
    // own alone to remove.
    if (created_) {
      system_.disarm();
      created_ = false;
    }
    error = system_.lock(record_, true);
  }
  if (error != 0 && !noLocks(error)) {
    return error;
  }
  // The other save may have put another file under the name: this one
  // then starts again on that.
  const fs::Result<fs::Identity> now = system_.identityOf(filename_);
  if (now.error != 0 && now.error != ENOENT) {
    return now.error;
  }
  if (now.error == ENOENT || now.value != record_.identity()) {
    if (created_) {
      system_.disarm();
      created_ = false;
    }
    record_ = fs::File();
    return kStartAgain;
  }
  return 0;
}

bool FileReplacement::prepareBeside() {
  // A temporary file there could not be removed again.
  const fs::Result<bool> fixed = system_.isFixed(directory_);
  if (fixed.error != 0 || fixed.value) {
    return false;
  }
  const std::uint64_t seed = system_.uniqueNumber();
  int error = EEXIST;
  for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
    const SignalsBlocked blocked(system_);
    fs::Result<fs::File> made =
        system_.createTemporary(directory_, temporaryName(seed, attempt));
    error = made.error;
    if (error == 0) {
      temporary_ = std::move(made.value);
      system_.arm(directory_, temporary_);
    }
  }
  if (error != 0) {
    if (noRoom(error)) {
      noRoomBeside_ = error;
    }
    return false;
  }
  // Given at once, so that a temporary file which cannot take them is gone
  // before the record is written anywhere.
  const bool keptAll =
      std::all_of(std::begin(kProtections), std::end(kProtections),
                  [this](fs::Protection protection) {
                    const fs::Result<bool> kept =
                        system_.keep(protection, record_, temporary_);
                    return kept.error == 0 && kept.value;
                  });
  if (!keptAll) {
    discardTemporary();
  }
  return keptAll;
}

int FileReplacement::commit(const std::string& text) {
  const std::string stored = storedText(text, system_.lineEnd());
  // A write that stops at a file-size limit has torn whatever it wrote
  // over: refused before the first byte.
  if (static_cast<std::int64_t>(stored.size()) > system_.longestFile()) {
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

int FileReplacement::finish(fs::File& file) {
  const int error = system_.sync(file);
  const int closed = system_.close(file);
  return error != 0 ? error : closed;
}

int FileReplacement::syncDirectory() {
  // A directory that cannot be synced by its nature is no failure; one
  // whose sync fails is: the name may not survive a crash.
  const int error = system_.syncDirectory(directory_);
  return cannotBeSynced(error) ? 0 : error;
}

int FileReplacement::commitIntoNewName(const std::string& stored) {
  // One write: whatever stops the save leaves the name absent, empty or
  // whole.
  int error = system_.writeAt(record_, 0, stored);
  if (error == 0) {
    error = finish(record_);
  }
  if (error == 0) {
    error = syncDirectory();
  }
  if (error == 0) {
    system_.disarm();
  }
  return error;
}

int FileReplacement::commitBeside(const std::string& stored) {
  int error = system_.writeAt(temporary_, 0, stored);
  if (error == 0) {
    error = system_.keepWhatWritingClears(record_, temporary_);
  }
  if (error == 0) {
    error = finish(temporary_);
  }
  if (error != 0) {
    return error;
  }
  int refusal = 0;
  {
    const SignalsBlocked blocked(system_);
    const fs::Result<bool> exchanged =
        system_.exchange(directory_, temporary_, record_);
    if (exchanged.error == 0 && exchanged.value) {
      error = settleExchange();
      return error != 0 ? error : syncDirectory();
    }
    refusal = exchanged.error;
    if (refusal == 0) {
      // Without an exchange the name is checked, then renamed over: a file
      // put under the name between the two is replaced unseen.
      const fs::Result<fs::Identity> now =
          system_.identityUnder(directory_, record_);
      if (now.error != 0) {
        return now.error;
      }
      if (now.value != record_.identity()) {
        return EAGAIN;  // another file has taken the name
      }
      refusal = system_.rename(directory_, temporary_, record_);
      if (refusal == 0) {
        system_.disarm();  // the temporary name is gone
      }
    }
  }
  if (refusal == 0) {
    return syncDirectory();
  }
  return heldWhereItIs(refusal) ? inPlaceInstead(stored) : refusal;
}

int FileReplacement::settleExchange() {
  // The temporary name holds the old record now: it must be the file that
  // was opened, or the names go back.
  const fs::Result<fs::Identity> out =
      system_.identityUnder(directory_, record_);
  int error = out.error;
  if (error == 0 && out.value != record_.identity()) {
    error = EAGAIN;  // another file had taken the name: it goes back
  }
  if (error != 0) {
    static_cast<void>(system_.exchange(directory_, temporary_, record_));
    return error;
  }
  // The old record, under the temporary name, goes.
  system_.arm(directory_, record_);
  static_cast<void>(system_.removeArmed());
  temporary_ = fs::File();
  return 0;
}

int FileReplacement::inPlaceInstead(const std::string& stored) {
  // Another program holds the record open (a viewer, an indexer), and the
  // system will not rename over it; it is still the old record, whole.
  discardTemporary();
  const fs::Identity opened = record_.identity();
  const fs::Access access =
      readable_ ? fs::Access::kReadWrite : fs::Access::kWrite;
  if (const int error = system_.reopen(directory_, record_, access);
      error != 0) {
    return error;
  }
  if (const int error = system_.lock(record_, true);
      error != 0 && !noLocks(error)) {
    return error;
  }
  if (record_.identity() != opened) {
    return EAGAIN;  // another file has taken the name
  }
  return commitInPlace(stored);
}

int FileReplacement::commitInPlace(const std::string& stored) {
  const fs::Result<fs::Facts> facts = system_.facts(record_);
  if (facts.error != 0) {
    return facts.error;
  }
  const std::int64_t oldSize = facts.value.size;
  const auto length = static_cast<std::int64_t>(stored.size());
  if (const int error = roomInPlace(length, facts.value); error != 0) {
    return error;  // no room: the old record is as it was
  }
  // What the record's bytes will be written over, to be put back if any
  // later step fails.
  std::string kept(static_cast<std::size_t>(std::min(length, oldSize)), '\0');
  if (!kept.empty() && !readable_) {
    return EACCES;
  }
  if (!kept.empty()) {
    if (const int error = system_.readAt(record_, 0, kept.data(), kept.size());
        error != 0) {
      return error;
    }
  }
  // The writes, the cut and the syncs as one: no catchable signal between.
  const SignalsBlocked blocked(system_);
  int error = 0;
  if (length > oldSize) {
    // The part past the old end first: until the part over the start is
    // written, the file begins with the old record, whole.
    error = system_.writeAt(record_, oldSize,
                            std::string_view(stored).substr(kept.size()));
    if (error == 0) {
      error = system_.writeAt(record_, 0,
                              std::string_view(stored).substr(0, kept.size()));
    }
  } else {
    error = system_.writeAt(record_, 0, stored);
  }
  if (error == 0) {
    // Best effort: the kernel lets only the owner give back the set-ID
    // bits and the capability that a write took.
    static_cast<void>(system_.keepWhatWritingClears(record_, record_));
    error = system_.sync(record_);
  }
  if (error == 0 && length < oldSize) {
    // Only now, with the new bytes on stable storage: a file system may
    // make a new length durable before an overwrite's data, and what the
    // cut takes cannot be put back.
    error = system_.setLength(record_, length);
    if (error == 0) {
      // Whatever this sync says, the file begins with the new record,
      // whole, on stable storage.
      static_cast<void>(system_.sync(record_));
    }
  }
  if (error != 0) {
    // What was written over, and the old length, are put back.
    static_cast<void>(system_.writeAt(record_, 0, kept));
    if (length > oldSize) {
      static_cast<void>(system_.setLength(record_, oldSize));
    }
    static_cast<void>(system_.sync(record_));
    return error;
  }
  // Synced: a close that fails changes nothing.
  static_cast<void>(system_.close(record_));
  return 0;
}

int FileReplacement::roomInPlace(std::int64_t length, const fs::Facts& facts) {
  const fs::Result<bool> reserved = system_.reserve(record_, length);
  if (reserved.error != 0) {
    return reserved.error;  // no room: the old record is as it was
  }
  if (reserved.value) {
    return 0;
  }
  // The part past the old end is written first, and finds its own room;
  // the part over the old bytes needs the storage they have, or free room.
  if (facts.reusable >= std::min(length, facts.size)) {
    return 0;
  }
  const fs::Result<std::int64_t> free = system_.freeBytes(record_);
  if (free.error == 0 && free.value >= length) {
    return 0;
  }
  return noRoomBeside_ != 0 ? noRoomBeside_ : ENOSPC;
}
