/*
 * Puts a numbered checkpoint in front of the real file system. A counted call first goes through
 * step(), which logs its verb and picks an error; only a 0 lets the call on to real_, and
 * otherwise the error is returned with a filler value. Numbers run across all counted verbs
 * together, so call 5 is the fifth in the whole sequence, not the fifth of its kind. Counting a
 * verb that is now passed straight on, or no longer counting one, would shift the number of every
 * later call.
 */
#include "faulty_file_system.h"

#include <algorithm>

#include "test_support.h"

namespace fs = file_system;

const char* nameOf(Verb verb) {
  switch (verb) {
    case Verb::kLookUp:
      return "lookUp";
    case Verb::kOpen:
      return "open";
    case Verb::kStatus:
      return "status";
    case Verb::kIsStandardStream:
      return "isStandardStream";
    case Verb::kIdentityOf:
      return "identityOf";
    case Verb::kLocate:
      return "locate";
    case Verb::kIsAppendOnlyOrImmutable:
      return "isAppendOnlyOrImmutable";
    case Verb::kLock:
      return "lock";
    case Verb::kCreateTemporary:
      return "createTemporary";
    case Verb::kKeep:
      return "keep";
    case Verb::kRestorePrivileges:
      return "restorePrivileges";
    case Verb::kReadAt:
      return "readAt";
    case Verb::kWriteAt:
      return "writeAt";
    case Verb::kSetLength:
      return "setLength";
    case Verb::kSync:
      return "sync";
    case Verb::kReserve:
      return "reserve";
    case Verb::kFreeBytes:
      return "freeBytes";
    case Verb::kExchange:
      return "exchange";
    case Verb::kRename:
      return "rename";
    case Verb::kReopen:
      return "reopen";
    case Verb::kIdentityUnder:
      return "identityUnder";
    case Verb::kSyncDirectory:
      return "syncDirectory";
    case Verb::kRemoveArmed:
      return "removeArmed";
  }
  // Reached only by a value that is no enumerator. With no default case above, a compiler can warn
  // when a new Verb has no name here.
  return "?";
}

// The planned fault is looked at first, then the extra ones, then the standing ones. With plan(5,
// Fault::kFail, EIO) and planAlso(6, EIO), call 5 fails and so does call 6, which may be the
// caller's attempt to recover.
int FaultyFileSystem::step(Verb verb, bool* partWay) {
  calls_.push_back(verb);
  // The call is already in the log, so the count is at least 1 here, and a call_ of 0 matches
  // nothing.
  if (static_cast<int>(calls_.size()) == call_) {
    switch (fault_) {
      case Fault::kNone:
        break;
      case Fault::kFail:
        return error_;
      case Fault::kFailPartWay:
        // Null for verbs that have no half to do; the fault then acts as kFail.
        if (partWay != nullptr) {
          *partWay = true;
        }
        return error_;
      // No break follows: the case relies on endAsKilled() not returning, or control would run on
      // into kInterrupt.
      case Fault::kKill:
        endAsKilled();
      case Fault::kInterrupt:
        // If the program is still running afterwards, as it can be while signals are blocked, the
        // call goes on to the checks below.
        static_cast<void>(interrupt());
        break;
    }
  }
  const int count = static_cast<int>(calls_.size());
  // The first entry for a number wins. Its error is returned even if it is 0, which lets that one
  // call past a standing failure.
  const auto also =
      std::find_if(also_.begin(), also_.end(),
                   [count](const Also& each) { return each.call == count; });
  if (also != also_.end()) {
    return also->error;
  }
  const auto standing =
      std::find_if(standing_.begin(), standing_.end(),
                   [verb](const Standing& each) { return each.verb == verb; });
  return standing != standing_.end() ? standing->error : 0;
}

fs::Result<fs::Kind> FaultyFileSystem::lookUp(const std::string& name) {
  if (const int error = step(Verb::kLookUp); error != 0) {
    return {error, fs::Kind::kAbsent};
  }
  return real_.lookUp(name);
}

// A retry is a call of its own. If EACCES is planned for one open, openRecord() tries again for
// writing only, under the next number; alwaysFail() would stop both.
fs::Result<fs::File> FaultyFileSystem::open(const std::string& name,
                                            fs::Open how, fs::Access access) {
  if (const int error = step(Verb::kOpen); error != 0) {
    return {error, fs::File()};
  }
  return real_.open(name, how, access);
}

fs::Result<fs::Status> FaultyFileSystem::status(const fs::File& file) {
  if (const int error = step(Verb::kStatus); error != 0) {
    return {error, {}};
  }
  return real_.status(file);
}

fs::Result<bool> FaultyFileSystem::isStandardStream(const fs::File& file) {
  if (const int error = step(Verb::kIsStandardStream); error != 0) {
    return {error, false};
  }
  return real_.isStandardStream(file);
}

fs::Result<fs::Identity> FaultyFileSystem::identityOf(const std::string& name) {
  if (const int error = step(Verb::kIdentityOf); error != 0) {
    return {error, {}};
  }
  return real_.identityOf(name);
}

fs::Result<fs::Directory> FaultyFileSystem::locate(fs::File& file,
                                                   const std::string& name) {
  // EMFILE, ENFILE and ENOMEM fail the save; after another error locateRecord() takes the working
  // directory and the record is written in place.
  if (const int error = step(Verb::kLocate); error != 0) {
    return {error, fs::Directory()};
  }
  return real_.locate(file, name);
}

fs::Directory FaultyFileSystem::workingDirectory() {
  return real_.workingDirectory();
}

fs::Result<bool> FaultyFileSystem::isAppendOnlyOrImmutable(
    const fs::Directory& directory) {
  if (const int error = step(Verb::kIsAppendOnlyOrImmutable); error != 0) {
    // True is the cautious filler: prepareBeside() treats it like the error, and makes no
    // temporary file.
    return {error, true};
  }
  return real_.isAppendOnlyOrImmutable(directory);
}

int FaultyFileSystem::lock(fs::File& file, bool wait) {
  if (const int error = step(Verb::kLock); error != 0) {
    return error;
  }
  return real_.lock(file, wait);
}

// A standing EEXIST makes prepareBeside() try all 100 names, which logs 100 calls, before it
// settles for writing in place.
fs::Result<fs::File> FaultyFileSystem::createTemporary(
    fs::Directory& directory, const std::string& name) {
  if (const int error = step(Verb::kCreateTemporary); error != 0) {
    return {error, fs::File()};
  }
  return real_.createTemporary(directory, name);
}

fs::Result<bool> FaultyFileSystem::keep(fs::Protection what,
                                        const fs::File& from, fs::File& to) {
  if (const int error = step(Verb::kKeep); error != 0) {
    return {error, false};
  }
  return real_.keep(what, from, to);
}

int FaultyFileSystem::restorePrivileges(const fs::File& from, fs::File& to) {
  if (const int error = step(Verb::kRestorePrivileges); error != 0) {
    return error;
  }
  return real_.restorePrivileges(from, to);
}

int FaultyFileSystem::readAt(fs::File& file, std::int64_t offset, char* data,
                             std::size_t size) {
  if (const int error = step(Verb::kReadAt); error != 0) {
    return error;
  }
  return real_.readAt(file, offset, data, size);
}

int FaultyFileSystem::writeAt(fs::File& file, std::int64_t offset,
                              std::string_view data) {
  // Set only by kFailPartWay; an error from planAlso() or alwaysFail() leaves it false, and
  // nothing is written.
  bool partWay = false;
  if (const int error = step(Verb::kWriteAt, &partWay); error != 0) {
    if (partWay) {
      // The half is rounded down: 5 bytes leave 2 and a single byte leaves none. The result is
      // dropped because the planned error is the one to report.
      static_cast<void>(
          real_.writeAt(file, offset, data.substr(0, data.size() / 2)));
    }
    return error;
  }
  return real_.writeAt(file, offset, data);
}

int FaultyFileSystem::setLength(fs::File& file, std::int64_t length) {
  if (const int error = step(Verb::kSetLength); error != 0) {
    return error;
  }
  return real_.setLength(file, length);
}

int FaultyFileSystem::sync(fs::File& file) {
  if (const int error = step(Verb::kSync); error != 0) {
    return error;
  }
  return real_.sync(file);
}

fs::Result<bool> FaultyFileSystem::reserve(fs::File& file,
                                           std::int64_t length) {
  if (const int error = step(Verb::kReserve); error != 0) {
    return {error, false};
  }
  return real_.reserve(file, length);
}

fs::Result<std::int64_t> FaultyFileSystem::freeBytes(const fs::File& file) {
  if (const int error = step(Verb::kFreeBytes); error != 0) {
    return {error, 0};
  }
  return real_.freeBytes(file);
}

std::int64_t FaultyFileSystem::fileSizeLimit() { return real_.fileSizeLimit(); }

fs::Result<bool> FaultyFileSystem::exchange(fs::Directory& directory,
                                            fs::File& a, fs::File& b) {
  // EBUSY, EACCES or EPERM here sends commitBeside() to writing in place. Its rename is tried only
  // when the real exchange reports false without an error.
  if (const int error = step(Verb::kExchange); error != 0) {
    return {error, false};
  }
  return real_.exchange(directory, a, b);
}

int FaultyFileSystem::rename(fs::Directory& directory, fs::File& from,
                             fs::File& over) {
  if (const int error = step(Verb::kRename); error != 0) {
    return error;
  }
  return real_.rename(directory, from, over);
}

int FaultyFileSystem::reopen(fs::Directory& directory, fs::File& file,
                             fs::Access access) {
  if (const int error = step(Verb::kReopen); error != 0) {
    return error;
  }
  return real_.reopen(directory, file, access);
}

// afterExchange() asks twice before it looks at either error, so both calls are logged even when
// the first fails.
fs::Result<fs::Identity> FaultyFileSystem::identityUnder(
    const fs::Directory& directory, const fs::File& file) {
  if (const int error = step(Verb::kIdentityUnder); error != 0) {
    return {error, {}};
  }
  return real_.identityUnder(directory, file);
}

int FaultyFileSystem::syncDirectory(fs::Directory& directory) {
  // EINVAL and EBADF are taken by the save as a directory that has no sync; to make the sync count
  // as failed, another error such as EIO is needed.
  if (const int error = step(Verb::kSyncDirectory); error != 0) {
    return error;
  }
  return real_.syncDirectory(directory);
}

// FileReplacement arms the file again and retries once, and arming is not counted. To have a file
// reported as left over, calls n and n + 1 must both fail.
int FaultyFileSystem::removeArmed() {
  if (const int error = step(Verb::kRemoveArmed); error != 0) {
    real_.disarm();  // as a removal that failed: tried, and let go of
    return error;
  }
  return real_.removeArmed();
}

// What keeps no file changed is passed on uncounted.
void FaultyFileSystem::startCleanup() { real_.startCleanup(); }
void FaultyFileSystem::endCleanup() { real_.endCleanup(); }
void FaultyFileSystem::blockSignals() { real_.blockSignals(); }
void FaultyFileSystem::unblockSignals() { real_.unblockSignals(); }
void FaultyFileSystem::arm(const fs::Directory& directory,
                           const fs::File& file) {
  real_.arm(directory, file);
}
void FaultyFileSystem::disarm() { real_.disarm(); }
std::uint64_t FaultyFileSystem::temporaryNameSeed() {
  return real_.temporaryNameSeed();
}
// commit() applies this before it writes, so the half that writeAt() keeps is measured in stored
// bytes.
std::string_view FaultyFileSystem::lineEnd() const { return real_.lineEnd(); }
