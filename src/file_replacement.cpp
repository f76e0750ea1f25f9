#include "file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "file_system.h"

namespace fs = file_system;

namespace {

// How many names a save tries for a temporary file.
constexpr int kAttempts = 100;

// What a save replaces a record with must carry all of these, or the
// record is written in place instead. They are given once the record is
// written, so that no write clears the set-ID bits or a capability given
// before it. The permission bits come after the extended attributes: until
// the temporary file has the record's ACL (or has lost the one its
// directory gave it), only its owner may open it, and a descriptor opened
// then would outlive any ACL given later.
constexpr fs::Protection kProtections[] = {
    fs::Protection::kOwner, fs::Protection::kExtendedAttributes,
    fs::Protection::kPermissions, fs::Protection::kFlags};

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
// mount point (EBUSY), another user's record in a sticky directory, a
// record another program holds open on Windows. It is written in place.
bool heldWhereItIs(int error) {
  return error == EBUSY || error == EACCES || error == EPERM;
}

// A directory whose file system has no sync for directories, or that this
// user holds by its path alone: nothing to wait for.
bool cannotBeSynced(int error) { return error == EINVAL || error == EBADF; }

// The process or the system has run out of descriptors or memory: no
// reason to save another way, only the reason the save fails.
bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// A file system without locks: the save goes on unlocked.
bool noLocks(int error) {
  return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTSUP || error == EINVAL;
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

SaveError FileReplacement::fail(SaveError error) {
  if (temporary_ || !temporaryName_.empty()) {
    discardTemporary();
  }
  if (created_) {
    removeArmed(record_, filename_);
    created_ = false;
  }
  return error;
}

void FileReplacement::removeArmed(const fs::File& file,
                                  const std::string& name) {
  // Tried once more before the user is told it is left.
  if (system_.removeArmed() == 0) {
    return;
  }
  system_.arm(directory_, file);
  if (const int error = system_.removeArmed(); error != 0) {
    leftover_ = name;
    leftoverError_ = error;
  }
}

void FileReplacement::discardTemporary() {
  removeArmed(temporary_, temporaryName_);
  temporary_ = fs::File();
  temporaryName_.clear();
}

SaveError FileReplacement::begin(const std::string& filename) {
  // The system would take a name with a NUL in it as the shorter name
  // before the NUL.
  if (filename.find('\0') != std::string::npos) {
    return EINVAL;
  }
  filename_ = filename;
  // In force before the save has a file of its own.
  system_.startCleanup();
  cleanupStarted_ = true;
  const SaveError error = chooseWay();
  return error ? fail(error) : error;
}

SaveError FileReplacement::chooseWay() {
  const fs::Result<fs::Kind> kind = system_.lookUp(filename_);
  if (kind.error != 0) {
    return kind.error;
  }
  // A FIFO would hang the save and a device swallow the record: refused
  // before any open can touch them.
  if (kind.value == fs::Kind::kNotAFile) {
    return SaveError::Refusal::kNotARegularFile;
  }
  if (kind.value == fs::Kind::kNotStoredAsTyped) {
    return EINVAL;
  }
  if (const int opened = openRecord(kind.value); opened != 0) {
    return opened;
  }
  if (const int locked = lockRecord(); locked != 0) {
    return locked;
  }
  const fs::Result<fs::Status> status = system_.status(record_);
  if (status.error != 0) {
    return status.error;
  }
  // A kernel's control file would take the record as a command and keep
  // nothing of it.
  if (!status.value.regular || status.value.pseudo) {
    return SaveError::Refusal::kNotARegularFile;
  }
  // Where that cannot be known, it is not risked.
  const fs::Result<bool> standard = system_.isStandardStream(record_);
  if (standard.error != 0) {
    return standard.error;
  }
  if (standard.value) {
    return SaveError::Refusal::kProgramsOwnStream;
  }
  if (created_ && status.value.size == 0) {
    way_ = Way::kIntoNewName;
    return {};
  }
  if (created_) {
    // Another program has written into the file this save made: it is
    // theirs now, and no longer this save's to remove.
    system_.disarm();
    created_ = false;
  }
  const fs::Result<bool> beside =
      located_ ? prepareBeside() : fs::Result<bool>{0, false};
  if (beside.error != 0) {
    return beside.error;
  }
  way_ = beside.value ? Way::kBeside : Way::kInPlace;
  return {};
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
      const int located = locateRecord();
      system_.arm(directory_, record_);
      return located;
    }
    // EEXIST: the name was taken meanwhile, and is opened as it is now;
    // or the link changed, and where it leads now is not what the user
    // was shown.
    if (made.error != EEXIST) {
      return made.error;
    }
    if (kind == fs::Kind::kDanglingLink) {
      return EAGAIN;
    }
  }
  // Read too, where the user may, so that what a write in place goes over
  // can be put back. An existing record's open may wait a moment for a
  // lease on it to be broken.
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
  return locateRecord();
}

int FileReplacement::locateRecord() {
  fs::Result<fs::Directory> located = system_.locate(record_, filename_);
  located_ = located.error == 0;
  directory_ = located_ ? std::move(located.value) : system_.workingDirectory();
  // Without its directory a record is written in place, and a new one's
  // entry goes unsynced: a choice for a directory that cannot be had, not
  // for a process that is out of descriptors.
  return outOfResources(located.error) ? located.error : 0;
}

int FileReplacement::lockRecord() {
  // Another save, or any program that locks files, may hold the record for
  // as long as it likes: the save is refused at once instead.
  const int error = system_.lock(record_);
  if (error == EWOULDBLOCK && created_) {
    // Another save has the file this one made, and may be writing it: it
    // is theirs now.
    system_.disarm();
    created_ = false;
  }
  return error != 0 && !noLocks(error) ? error : 0;
}

fs::Result<bool> FileReplacement::prepareBeside() {
  // A temporary file there could not be removed again.
  const fs::Result<bool> fixed = system_.isAppendOnlyOrImmutable(directory_);
  if (fixed.error != 0 || fixed.value) {
    return {0, false};
  }
  const std::uint64_t seed = system_.temporaryNameSeed();
  for (int attempt = 0; attempt < kAttempts && !temporary_; ++attempt) {
    const SignalsBlocked blocked(system_);
    const std::string name = temporaryName(seed, attempt);
    fs::Result<fs::File> made = system_.createTemporary(directory_, name);
    if (made.error == EEXIST) {
      continue;
    }
    if (outOfResources(made.error)) {
      return {made.error, false};
    }
    // Any other refusal (no room, a directory that takes no new names)
    // leaves writing in place.
    if (made.error != 0) {
      return {0, false};
    }
    temporary_ = std::move(made.value);
    temporaryName_ = name;
    system_.arm(directory_, temporary_);
  }
  return {0, static_cast<bool>(temporary_)};
}

SaveError FileReplacement::commit(const std::string& text) {
  const std::string stored = storedText(text, system_.lineEnd());
  // A write that stops at a file-size limit would have torn whatever it
  // wrote over, and could not put it back past the limit: refused before
  // the first byte.
  if (static_cast<std::int64_t>(stored.size()) > system_.fileSizeLimit()) {
    return fail(EFBIG);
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
  return error != 0 ? fail(error) : SaveError();
}

int FileReplacement::nameHolds(const fs::File& file) {
  const fs::Result<fs::Identity> now = system_.identityOf(filename_);
  if (now.error != 0 && now.error != ENOENT) {
    return now.error;
  }
  // EAGAIN: the name, as the user confirmed it, leads elsewhere now.
  return now.error == 0 && now.value == file.identity() ? 0 : EAGAIN;
}

int FileReplacement::commitIntoNewName(const std::string& stored) {
  // One write: whatever ends the program leaves the name absent, empty or
  // whole.
  int error = system_.writeAt(record_, 0, stored);
  if (error == 0) {
    error = system_.sync(record_);
  }
  if (error == 0) {
    error = nameHolds(record_);
  }
  if (error == 0) {
    error = system_.syncDirectory(directory_);
    if (cannotBeSynced(error)) {
      error = 0;
    }
  }
  if (error != 0) {
    return error;
  }
  system_.disarm();
  created_ = false;
  return 0;
}

int FileReplacement::commitBeside(const std::string& stored) {
  int error = system_.writeAt(temporary_, 0, stored);
  if (error == 0 &&
      !std::all_of(std::begin(kProtections), std::end(kProtections),
                   [this](fs::Protection protection) {
                     return system_.give(protection, record_, temporary_);
                   })) {
    // What says who may use the record cannot all be given: written in
    // place, the record keeps it.
    discardTemporary();
    return commitInPlace(stored);
  }
  if (error == 0) {
    error = system_.sync(temporary_);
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
      return afterExchange();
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
        return afterRename();
      }
    }
  }
  return heldWhereItIs(refusal) ? commitInPlaceInstead(stored) : refusal;
}

int FileReplacement::afterExchange() {
  // The record's name holds the new file now, and the temporary name the
  // old record. Both are checked, and the name as the user confirmed it,
  // before the directory is synced; until then it can all be put back.
  int error = 0;
  const fs::Result<fs::Identity> in =
      system_.identityUnder(directory_, temporary_);
  const fs::Result<fs::Identity> out =
      system_.identityUnder(directory_, record_);
  if (in.error != 0 || out.error != 0) {
    error = in.error != 0 ? in.error : out.error;
  } else if (in.value != temporary_.identity() ||
             out.value != record_.identity()) {
    error = EAGAIN;  // another file has taken one of the names
  }
  if (error == 0) {
    error = nameHolds(temporary_);
  }
  if (error != 0) {
    // The old record goes back under its name; the temporary file, under
    // its own name again, is removed as the save fails.
    const fs::Result<bool> back =
        system_.exchange(directory_, temporary_, record_);
    if (back.error == 0 && back.value) {
      static_cast<void>(system_.syncDirectory(directory_));
      return error;
    }
    // Neither name holds what the user may count on: both are said.
    system_.disarm();
    notPutBack_ = back.error != 0 ? back.error : error;
    oldRecordLeftAs_ = temporaryName_;
    temporary_ = fs::File();
    temporaryName_.clear();
    return error;
  }
  // As after a rename, a directory that cannot be synced leaves the record
  // under its name, and said to be there until a crash.
  syncDirectoryAfterRename();
  // The old record, under the temporary name, goes.
  const std::string oldRecord = temporaryName_;
  temporary_ = fs::File();
  temporaryName_.clear();
  system_.arm(directory_, record_);
  removeArmed(record_, oldRecord);
  return 0;
}

int FileReplacement::afterRename() {
  system_.disarm();  // the temporary name is gone
  temporaryName_.clear();
  // Nothing can be put back now: only another file found under the name
  // says anything against the rename that was.
  const fs::Result<fs::Identity> now = system_.identityOf(filename_);
  const bool another = now.error == 0 && now.value != temporary_.identity();
  temporary_ = fs::File();
  if (another) {
    return EAGAIN;
  }
  syncDirectoryAfterRename();
  return 0;
}

void FileReplacement::syncDirectoryAfterRename() {
  // Nothing could be put back that a crash would not undo just as well:
  // the record is under its name, and what the directory holds after a
  // crash is said.
  const int synced = system_.syncDirectory(directory_);
  if (synced != 0 && !cannotBeSynced(synced)) {
    unsyncedDirectory_ = synced;
  }
}

int FileReplacement::commitInPlaceInstead(const std::string& stored) {
  // The old record is still under its name, whole.
  discardTemporary();
  const fs::Identity opened = record_.identity();
  const fs::Access access =
      readable_ ? fs::Access::kReadWrite : fs::Access::kWrite;
  if (const int error = system_.reopen(directory_, record_, access);
      error != 0) {
    return error;
  }
  if (const int locked = system_.lock(record_);
      locked != 0 && !noLocks(locked)) {
    return locked;
  }
  if (record_.identity() != opened) {
    return EAGAIN;  // another file has taken the name
  }
  return commitInPlace(stored);
}

int FileReplacement::commitInPlace(const std::string& stored) {
  const fs::Result<fs::Status> status = system_.status(record_);
  if (status.error != 0) {
    return status.error;
  }
  const std::int64_t oldSize = status.value.size;
  const auto length = static_cast<std::int64_t>(stored.size());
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
    error = system_.sync(record_);
  }
  if (error == 0) {
    error = nameHolds(record_);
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
    putBack(kept, oldSize, length);
    return error;
  }
  return 0;
}

void FileReplacement::putBack(const std::string& kept, std::int64_t oldSize,
                              std::int64_t length) {
  // What was written over, and the old length. Each step is tried whatever
  // the one before said: the more of the old record, the better.
  int error = system_.writeAt(record_, 0, kept);
  if (length > oldSize) {
    const int cut = system_.setLength(record_, oldSize);
    error = error != 0 ? error : cut;
  }
  const int synced = system_.sync(record_);
  notPutBack_ = error != 0 ? error : synced;
}
