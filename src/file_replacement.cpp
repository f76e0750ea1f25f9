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
// record is written in place instead. The file flags are given while the
// temporary file is empty: some take only then (btrfs's No_COW). The rest
// once the record is written, so that no write clears the set-ID bits or a
// capability given before it. The permission bits come after the extended
// attributes: until the temporary file has the record's ACL (or has lost
// the one its directory gave it), only its owner may open it, and a
// descriptor opened then would outlive any ACL given later.
constexpr fs::Protection kGivenOnceWritten[] = {
    fs::Protection::kOwner, fs::Protection::kExtendedAttributes,
    fs::Protection::kPermissions};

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

// 0 where `now` is `file`; EAGAIN where it is another file, or none: what
// was looked at is no longer where the save found it.
int isTheFile(const fs::Result<fs::Identity>& now, const fs::File& file) {
  if (now.error != 0 && now.error != ENOENT) {
    return now.error;
  }
  return now.error == 0 && now.value == file.identity() ? 0 : EAGAIN;
}

}  // namespace

FileReplacement::FileReplacement(fs::FileSystem& system) : system_(system) {}

FileReplacement::~FileReplacement() { removeOwnFiles(); }

SaveError FileReplacement::begin(const std::string& filename) {
  // The system would take a name with a NUL in it as the shorter name
  // before the NUL.
  if (filename.find('\0') != std::string::npos) {
    return EINVAL;
  }
  filename_ = filename;
  fs::Result<fs::Directory> directory = system_.openDirectory(filename_, part_);
  if (directory.error != 0) {
    return directory.error;
  }
  directory_ = std::move(directory.value);
  fs::Result<fs::File> found = system_.look(directory_, part_);
  if (found.error == ENOENT) {
    return fail(makeRecord());
  }
  if (found.error != 0) {
    return found.error;
  }
  return takeFound(std::move(found.value));
}

SaveError FileReplacement::takeFound(fs::File found) {
  record_ = std::move(found);
  // Nothing the save refuses is opened to be written.
  if (const SaveError refused = judge(); refused) {
    return refused;
  }
  if (const int error = openForWriting(); error != 0) {
    return error;
  }
  return fail(lockAndChoose());
}

SaveError FileReplacement::makeRecord() {
  fs::Result<fs::File> made = system_.create(directory_, part_);
  if (made.error == EEXIST) {
    // Taken since the look: what it leads to now is looked at as any
    // record is, before anything opens it.
    fs::Result<fs::File> found = system_.look(directory_, part_);
    if (found.error != ENOENT) {
      return found.error != 0 ? found.error : takeFound(std::move(found.value));
    }
  }
  if (made.error == 0) {
    record_ = std::move(made.value);
    way_ = Way::kIntoNewName;
  } else if (made.error == EEXIST) {
    // Still leading to nothing: a link to nothing, whose file the system
    // makes as the shell's `>` makes it, by its own rules for links.
    made = system_.createThroughLink(directory_, part_, access_);
    if (made.error == EACCES) {
      access_ = fs::Access::kWrite;
      made = system_.createThroughLink(directory_, part_, access_);
    }
    if (made.error != 0) {
      return made.error;
    }
    record_ = std::move(made.value);
  } else {
    return made.error;
  }
  // A message queue, or a FIFO made there meanwhile.
  if (const SaveError refused = judge(); refused) {
    return refused;
  }
  madeThroughLink_ = way_ != Way::kIntoNewName;
  return lockAndChoose();
}

SaveError FileReplacement::judge() {
  const fs::Result<fs::Status> status = system_.status(record_);
  if (status.error != 0) {
    return status.error;
  }
  if (status.value.kind == fs::Kind::kDirectory) {
    return EISDIR;
  }
  // A FIFO would hang the save, a device swallow the record, and a
  // kernel's control file take it as a command and keep nothing of it.
  if (status.value.kind != fs::Kind::kRegular || status.value.keepsNothing) {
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
  return {};
}

int FileReplacement::openForWriting() {
  // Read too, where the user may, so that what a write in place goes over
  // can be put back.
  int error = system_.reopen(record_, access_);
  if (error == EACCES) {
    access_ = fs::Access::kWrite;
    error = system_.reopen(record_, access_);
  }
  return error;
}

SaveError FileReplacement::lockAndChoose() {
  // Another save, or any program that locks files, may hold the record for
  // as long as it likes: the save is refused at once instead.
  const int locked = system_.lock(record_);
  if (locked == EAGAIN && way_ == Way::kIntoNewName) {
    // Another save has the file this one made, and may be writing it: it
    // is theirs now.
    system_.release(record_);
    way_ = Way::kInPlace;
  }
  if (locked != 0 && !noLocks(locked)) {
    madeThroughLink_ = false;
    return locked;
  }
  const fs::Result<fs::Status> status = system_.status(record_);
  if (status.error != 0) {
    return status.error;
  }
  // One that another program has written into meanwhile is theirs.
  madeThroughLink_ = madeThroughLink_ && status.value.size == 0;
  if (way_ == Way::kIntoNewName) {
    if (status.value.size == 0) {
      return {};
    }
    // Another program has written into the file this save made: it is
    // theirs now, and no longer this save's to remove.
    system_.release(record_);
    way_ = Way::kInPlace;
  }
  if (const int error = findItsDirectory(); error != 0) {
    return error;
  }
  return directory_ ? makeTemporary() : 0;
}

int FileReplacement::findItsDirectory() {
  // Through a link, the record is in the directory of the file it leads
  // to, which a temporary file must be in to take its name.
  fs::Result<fs::Directory> located =
      system_.locate(record_, directory_, part_);
  directory_ = std::move(located.value);
  // Without its directory a record is written in place: a choice for a
  // directory that cannot be had, not for a process that is out of
  // descriptors.
  return outOfResources(located.error) ? located.error : 0;
}

int FileReplacement::makeTemporary() {
  // A temporary file there could not be removed again.
  const fs::Result<bool> fixed = system_.isAppendOnlyOrImmutable(directory_);
  if (fixed.error != 0 || fixed.value) {
    return 0;
  }
  const std::uint64_t seed = system_.temporaryNameSeed();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string part = temporaryName(seed, attempt);
    fs::Result<fs::File> made = system_.createTemporary(directory_, part);
    if (made.error == EEXIST) {
      continue;
    }
    if (outOfResources(made.error)) {
      return made.error;
    }
    // Any other refusal (no room, a directory that takes no new names)
    // leaves writing in place.
    if (made.error != 0) {
      return 0;
    }
    temporary_ = std::move(made.value);
    temporaryPart_ = part;
    // From the rename on it is the record: no other save may take it in
    // the moment before the save's checks.
    const int taken = system_.lock(temporary_);
    if (taken != 0 && !noLocks(taken)) {
      discardTemporary();
      return taken;
    }
    way_ = Way::kBeside;
    return 0;
  }
  return 0;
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
  madeThroughLink_ = madeThroughLink_ && error != 0;
  return fail(error);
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
    // A new name's entry not yet on stable storage can still be taken back.
    error = system_.syncDirectory(directory_);
    error = cannotBeSynced(error) ? 0 : error;
  }
  if (error == 0) {
    system_.release(record_);
    way_ = Way::kInPlace;
  }
  return error;
}

int FileReplacement::commitBeside(const std::string& stored) {
  bool given = system_.give(fs::Protection::kFlags, record_, temporary_);
  int error = given ? system_.writeAt(temporary_, 0, stored) : 0;
  given =
      given && error == 0 &&
      std::all_of(std::begin(kGivenOnceWritten), std::end(kGivenOnceWritten),
                  [this](fs::Protection protection) {
                    return system_.give(protection, record_, temporary_);
                  });
  if (error == 0 && !given) {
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
  const SignalsBlocked blocked(system_);
  const fs::Result<bool> exchanged =
      system_.exchange(directory_, temporaryPart_, part_);
  if (exchanged.error == 0 && exchanged.value) {
    return afterExchange();
  }
  int refusal = exchanged.error;
  if (refusal == 0) {
    // Without an exchange the name is checked, then renamed over: a file
    // put under the name between the two is replaced unseen.
    refusal = entryHolds(part_, record_);
    if (refusal != 0) {
      return refusal;
    }
    refusal = system_.rename(directory_, temporary_, temporaryPart_, part_);
    if (refusal == 0) {
      return afterRename();
    }
  }
  if (!heldWhereItIs(refusal)) {
    return refusal;
  }
  // The old record is still under its name, whole.
  discardTemporary();
  return commitInPlace(stored);
}

int FileReplacement::afterExchange() {
  // The name holds the new record and the temporary name the old: the
  // swap is checked to be of the record the save opened, and the name as
  // the user confirmed it to lead to the new one, before anything is made
  // durable; until then it can be put back.
  int error = entryHolds(temporaryPart_, record_);
  if (error == 0) {
    error = nameHolds(temporary_);
  }
  if (error != 0) {
    // The save undoes its own swap. A file found under the name then was
    // most likely put under the temporary name before it, and goes back
    // there; one put under the name in the instant since cannot be told
    // from it.
    const fs::Result<bool> back =
        system_.exchange(directory_, temporaryPart_, part_);
    if (back.error == 0 && back.value) {
      // The temporary file, under its own name again, goes as the save
      // fails.
      static_cast<void>(system_.syncDirectory(directory_));
      return error;
    }
    // Neither name holds what the user may count on: both are said.
    system_.release(temporary_);
    temporary_ = fs::File();
    left_.notPutBack = back.error != 0 ? back.error : error;
    left_.oldRecordLeftAs = temporaryPart_;
    return error;
  }
  keepSaved();
  syncDirectoryAfterRename();
  // The old record, under the temporary name, goes.
  removeOwn(record_, temporaryPart_, temporaryPart_);
  return 0;
}

int FileReplacement::afterRename() {
  // Nothing can be put back now: the record was under the name, and
  // another file or none found there since is said to be.
  const fs::Result<fs::Identity> now = system_.nameIdentity(filename_);
  left_.nameLeadsElsewhere =
      now.error == ENOENT ||
      (now.error == 0 && now.value != temporary_.identity());
  keepSaved();
  syncDirectoryAfterRename();
  return 0;
}

void FileReplacement::keepSaved() {
  // Under the name, the new record is no longer the save's to remove; it
  // stays held, and locked against another save, to the save's end.
  system_.release(temporary_);
  saved_ = std::move(temporary_);
  temporary_ = fs::File();
}

void FileReplacement::syncDirectoryAfterRename() {
  // Nothing could be put back that a crash would not undo just as well:
  // the record is under its name, and what the directory holds after a
  // crash is said.
  const int synced = system_.syncDirectory(directory_);
  if (synced != 0 && !cannotBeSynced(synced)) {
    left_.unsyncedDirectory = synced;
  }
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
  if (!kept.empty() && access_ != fs::Access::kReadWrite) {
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
  }
  return error;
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
  left_.notPutBack = error != 0 ? error : synced;
}

int FileReplacement::nameHolds(const fs::File& file) {
  // The name as the user confirmed it, walked again only to look: a link
  // on the way, or a directory, changed meanwhile shows here.
  return isTheFile(system_.nameIdentity(filename_), file);
}

int FileReplacement::entryHolds(const std::string& part, const fs::File& file) {
  return isTheFile(system_.entryIdentity(directory_, part), file);
}

SaveError FileReplacement::fail(SaveError error) {
  if (error) {
    removeOwnFiles();
    // Said only while it is there, and empty: another program may have
    // written it, or removed it, meanwhile; and not where the names'
    // exchange could not be undone, which left it under the temporary
    // name.
    if (madeThroughLink_ && left_.notPutBack == 0) {
      const fs::Result<fs::Status> status = system_.status(record_);
      left_.emptyFileLeft =
          status.error == 0 && status.value.size == 0 && status.value.named;
    }
  }
  return error;
}

void FileReplacement::removeOwnFiles() {
  discardTemporary();
  if (way_ == Way::kIntoNewName) {
    removeOwn(record_, part_, filename_);
    way_ = Way::kInPlace;
  }
}

void FileReplacement::discardTemporary() {
  if (temporary_) {
    removeOwn(temporary_, temporaryPart_, temporaryPart_);
    temporary_ = fs::File();
  }
}

void FileReplacement::removeOwn(fs::File& file, const std::string& part,
                                const std::string& shownAs) {
  // Tried once more before the user is told it is left.
  if (system_.remove(directory_, part, file) == 0) {
    return;
  }
  if (const int error = system_.remove(directory_, part, file); error != 0) {
    system_.release(file);
    left_.notRemoved = shownAs;
    left_.notRemovedError = error;
  }
}
