// What the POSIX verbs can tell without Linux's own calls, as a BSD or
// macOS build would: no file held only to be looked at, no path of an
// open file, no extended attributes, file flags or exchange of names, and
// every file system keeps what is written to it.

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "file_system_posix.h"

namespace posix_extras {

int hold(int /*directory*/, const char* /*part*/) {
  errno = ENOTSUP;
  return -1;
}

int reopen(int /*held*/, int /*flags*/) {
  errno = ENOTSUP;
  return -1;
}

// The BSDs have no fs.protected_regular to ask.
bool refusedInStickyDirectory(int /*foundIn*/, const char* /*foundAs*/,
                              int /*held*/, const struct stat& /*file*/) {
  return false;
}

Result<std::string> pathOf(int /*fd*/) { return {ENOTSUP, {}}; }

#ifdef O_PATH
int openDirectoryPath(const char* path) {
  return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}
#else
int openDirectoryPath(const char* /*path*/) { return -1; }
#endif

bool giveExtendedAttributes(int /*from*/, int /*to*/) { return true; }

bool giveFlags(int /*from*/, int /*to*/) { return true; }

bool keepsNothing(int /*fd*/) { return false; }

#if defined(UF_APPEND) && defined(SF_APPEND)
// The BSDs keep the append-only and immutable flags in st_flags.
Result<bool> isAppendOnlyOrImmutable(int /*directory*/,
                                     const struct stat& found) {
  return {0, (found.st_flags &
              (UF_APPEND | UF_IMMUTABLE | SF_APPEND | SF_IMMUTABLE)) != 0};
}
#else
Result<bool> isAppendOnlyOrImmutable(int /*directory*/,
                                     const struct stat& /*found*/) {
  return {0, false};
}
#endif

Result<bool> exchange(int /*directory*/, const std::string& /*a*/,
                      const std::string& /*b*/) {
  return {0, false};
}

}  // namespace posix_extras
