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

// The file capability of `fd`, empty if it has none.
std::string capabilityOf(int fd);
int giveCapability(int fd, const std::string& capability);

// Every extended attribute (the ACL among them) of `from` but the file
// capability, and nothing more; and the file flags that chattr sets. false
// where `to` cannot take them; true where neither has any.
Result<bool> keepExtendedAttributes(int from, int to);
Result<bool> keepFlags(int from, int to);

// Whether the file is on a pseudo file system, a kernel's control file
// where a write is a command and nothing of it is kept.
bool onPseudoFileSystem(int fd);
// Whether an overwrite reuses the file's own storage: a copy-on-write file
// system takes new storage for it.
bool overwritesInPlace(int fd);
// Takes storage for writing the first `length` bytes of a file of `size`
// bytes; false where the system cannot promise it.
Result<bool> reserve(int fd, std::int64_t length, std::int64_t size);

// Whether the directory refuses renames and removals (append-only,
// immutable); true where that cannot be read.
Result<bool> isAppendOnlyOrImmutable(int directory, const struct stat& found);

// Swaps two names of `directory` in one step; false where the system or
// its file system cannot.
Result<bool> exchange(int directory, const std::string& a,
                      const std::string& b);

}  // namespace posix_extras

#endif  // TOURNAMASTER_FILE_SYSTEM_POSIX_H_
