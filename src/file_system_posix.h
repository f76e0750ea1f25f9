#ifndef TOURNAMASTER_FILE_SYSTEM_POSIX_H_
#define TOURNAMASTER_FILE_SYSTEM_POSIX_H_

// What the POSIX verbs take from the system beyond POSIX itself: Linux's
// own calls in file_system_linux.cpp, and in file_system_portable.cpp what
// a BSD or macOS build can tell without them. The build picks one.

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "file_system.h"

namespace posix_extras {

using file_system::Result;

// A directory held by its path alone, for a user who may search it but
// not list it; -1 where the system has no such handle.
int openDirectoryPath(const char* path);

// Every extended attribute (the ACL and a file capability among them) of
// `from`, and nothing more; and the file flags that chattr sets. false
// where `to` cannot take them; true where neither has any.
bool giveExtendedAttributes(int from, int to);
bool giveFlags(int from, int to);

// Whether the file is on a pseudo file system, a kernel's control file
// where a write is a command and nothing of it is kept.
bool onPseudoFileSystem(int fd);
// Whether the directory refuses renames and removals (append-only,
// immutable); true where that cannot be read.
Result<bool> isAppendOnlyOrImmutable(int directory, const struct stat& found);

// Swaps two names of `directory` in one step; false where the system or
// its file system cannot.
Result<bool> exchange(int directory, const std::string& a,
                      const std::string& b);

}  // namespace posix_extras

#endif  // TOURNAMASTER_FILE_SYSTEM_POSIX_H_
