#ifndef TOURNAMASTER_FILE_SYSTEM_POSIX_H_
#define TOURNAMASTER_FILE_SYSTEM_POSIX_H_

// What the POSIX verbs take from the system beyond POSIX itself: Linux's
// own calls in file_system_linux.cpp, and in file_system_portable.cpp what
// a BSD or macOS build can do without them. The build picks one.

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "file_system.h"

namespace posix_extras {

using file_system::Result;

// The directory that a path's last part is in: "." for a bare name, "/"
// for a part at the root.
inline std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor that holds what `part` of `directory` leads to, its links
// followed, without opening it to be read or written (O_PATH); -1 with
// ENOTSUP where the system has none, and the file is then looked at only.
int hold(int directory, const char* part);
// The file that `held` holds, opened with `flags`; -1 with ENOTSUP where
// the system cannot, as where /proc is not mounted.
int reopen(int held, int flags);
// Whether the system would refuse the shell's `>` on `file`, which `held`
// holds, found as `foundAs` in `foundIn`: another user's file in a sticky
// directory that others may write (fs.protected_regular), asked of the
// directory its own entry is in, past any link. A reopen through what the
// save holds does not ask it.
bool refusedInStickyDirectory(int foundIn, const char* foundAs, int held,
                              const struct stat& file);
// The path of the file `fd` holds, as the system keeps it; ENOTSUP where
// it keeps none.
Result<std::string> pathOf(int fd);
// A directory held by its path alone, for a user who may search it but
// not list it; -1 where the system has no such handle.
int openDirectoryPath(const char* path);

// Every extended attribute (the ACL and a file capability among them) of
// `from`, and nothing more; and the file flags that chattr sets. false
// where `to` cannot take them; true where neither has any.
bool giveExtendedAttributes(int from, int to);
bool giveFlags(int from, int to);

// Whether the file is on a file system that keeps nothing written to it:
// a kernel's control file, where a write is a command, or a message queue.
bool keepsNothing(int fd);

// Whether the directory refuses renames and removals (append-only,
// immutable); true where that cannot be read.
Result<bool> isAppendOnlyOrImmutable(int directory, const struct stat& found);

// Swaps two names of `directory` in one step; false where the system or
// its file system cannot.
Result<bool> exchange(int directory, const std::string& a,
                      const std::string& b);

}  // namespace posix_extras

#endif  // TOURNAMASTER_FILE_SYSTEM_POSIX_H_
