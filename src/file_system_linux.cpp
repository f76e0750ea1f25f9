// Linux's own calls for the POSIX verbs: files held by a path alone and
// reopened through /proc, extended attributes and ACLs, file flags, statx,
// renameat2 and file system types.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_system_posix.h"

namespace posix_extras {

namespace {

// An answer that says the file system has no such thing at all.
bool notSupported(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOTTY;
}

// The names of the file's extended attributes, or errno. A file system
// without them has none.
Result<std::vector<std::string>> attributeNames(int fd) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      return {notSupported(errno) ? 0 : errno, {}};
    }
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) {
      continue;  // grew in between
    }
    if (got < 0) {
      return {errno, {}};
    }
    std::vector<std::string> names;
    for (ssize_t at = 0; at < got;) {
      names.emplace_back(list.data() + at);
      at += static_cast<ssize_t>(names.back().size()) + 1;
    }
    return {0, names};
  }
}

Result<std::string> attributeValue(int fd, const char* name) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      return {errno, {}};
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return {0, value};
    }
    if (errno != ERANGE) {
      return {errno, {}};
    }
  }
}

// The flags that chattr sets and a file's owner may give (s, u, c, S, d,
// A, t, C, m, x). i and a refuse the open; the rest the file system sets.
constexpr int kGivenFlags =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
    FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

// 0, or errno where the flags cannot be read.
int flagsOf(int fd, int& flags) {
  flags = 0;
  // The kernel reads and writes an int here, whatever the macro says.
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
}

unsigned long fileSystemType(int fd) {
  struct statfs found = {};
  return fstatfs(fd, &found) == 0 ? static_cast<unsigned long>(found.f_type)
                                  : 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int hold(int directory, const char* part) {
  return openat(directory, part, O_PATH | O_CLOEXEC);
}

int reopen(int held, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(held);
  const int fd = open(path.c_str(), flags);
  // Without /proc mounted there is no way through what is held.
  if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    errno = ENOTSUP;
  }
  return fd;
}

bool refusedInStickyDirectory(int foundIn, const char* foundAs, int held,
                              const struct stat& file) {
  // Never the user's own file: the directory is looked for only where the
  // rule can refuse.
  if (!S_ISREG(file.st_mode) || geteuid() == file.st_uid) {
    return false;
  }
  int level = 0;
  std::ifstream("/proc/sys/fs/protected_regular") >> level;
  if (level == 0) {
    return false;
  }
  // The kernel asks it of the directory the file's own entry is in. Found
  // under its own name, that is the directory held; behind a link, the
  // one the kernel keeps the path of, which must still hold it there:
  // where that cannot be told, the file is refused.
  struct stat in = {};
  struct stat entry = {};
  if (fstatat(foundIn, foundAs, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(entry, file)) {
    const Result<std::string> path = pathOf(held);
    const std::size_t slash = path.value.rfind('/');
    if (path.error != 0 || slash == std::string::npos ||
        stat(directoryOf(path.value).c_str(), &in) != 0 ||
        lstat(path.value.c_str(), &entry) != 0 || !sameFile(entry, file)) {
      return true;
    }
  } else if (fstat(foundIn, &in) != 0) {
    return true;
  }
  if ((in.st_mode & S_ISVTX) == 0 || in.st_uid == file.st_uid) {
    return false;
  }
  return ((in.st_mode & S_IWOTH) != 0 && level >= 1) ||
         ((in.st_mode & S_IWGRP) != 0 && level >= 2);
}

Result<std::string> pathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link.c_str(), path.data(), path.size());
    if (length < 0) {
      return {errno, {}};
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return {0, path};
    }
    path.resize(path.size() * 2);
  }
}

int openDirectoryPath(const char* path) {
  return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool giveExtendedAttributes(int from, int to) {
  const Result<std::vector<std::string>> names = attributeNames(from);
  const Result<std::vector<std::string>> given = attributeNames(to);
  if (names.error != 0 || given.error != 0) {
    return false;
  }
  // A capability among them too: whether the user may give one at all is
  // known only by trying.
  for (const std::string& name : names.value) {
    const Result<std::string> value = attributeValue(from, name.c_str());
    if (value.error != 0 || fsetxattr(to, name.c_str(), value.value.data(),
                                      value.value.size(), 0) != 0) {
      return false;
    }
  }
  // What the directory gave the temporary file of its own (a default ACL)
  // and the record did not have would change who may use the record.
  return std::all_of(
      given.value.begin(), given.value.end(), [&](const std::string& name) {
        return std::find(names.value.begin(), names.value.end(), name) !=
                   names.value.end() ||
               fremovexattr(to, name.c_str()) == 0 || errno == ENODATA;
      });
}

bool giveFlags(int from, int to) {
  int oldFlags = 0;
  int newFlags = 0;
  const int oldError = flagsOf(from, oldFlags);
  const int newError = flagsOf(to, newFlags);
  if (oldError != 0 || newError != 0) {
    // Where neither has flags there are none to give.
    return (oldError == 0 || notSupported(oldError) || oldError == EINVAL) &&
           (oldFlags & kGivenFlags) == 0;
  }
  if ((oldFlags & kGivenFlags) == (newFlags & kGivenFlags)) {
    return true;
  }
  int wanted = (newFlags & ~kGivenFlags) | (oldFlags & kGivenFlags);
  // Some file systems answer yes to a flag they did not take: only the
  // flags read back say what the file has.
  return ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 &&
         flagsOf(to, newFlags) == 0 &&
         (oldFlags & kGivenFlags) == (newFlags & kGivenFlags);
}

bool keepsNothing(int fd) {
  constexpr unsigned long kControls[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,
      SELINUX_MAGIC, SMACK_MAGIC, BINFMTFS_MAGIC, 0x62656570UL /* configfs */,
      0x65735543UL /* fusectl */, 0xde5e81e4UL /* efivarfs */,
      0x6e667364UL /* nfsd */, 0xa647361UL /* usb functionfs */,
      // Its "files" are message queues: the open that creates one answers
      // as a regular file, already 80 bytes long.
      0x19800202UL /* mqueue */};
  const unsigned long type = fileSystemType(fd);
  return std::find(std::begin(kControls), std::end(kControls), type) !=
         std::end(kControls);
}

Result<bool> isAppendOnlyOrImmutable(int directory,
                                     const struct stat& /*found*/) {
  // statx reads them through a handle that is only a path, too.
  struct statx found = {};
  constexpr auto kFixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (statx(directory, "", AT_EMPTY_PATH, 0, &found) == 0 &&
      (found.stx_attributes_mask & kFixed) == kFixed) {
    return {0, (found.stx_attributes & kFixed) != 0};
  }
  int flags = 0;
  const int error = flagsOf(directory, flags);
  if (error == 0) {
    return {0, (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0};
  }
  return {0, !(notSupported(error) || error == EINVAL)};
}

Result<bool> exchange(int directory, const std::string& a,
                      const std::string& b) {
  if (renameat2(directory, a.c_str(), directory, b.c_str(), RENAME_EXCHANGE) ==
      0) {
    return {0, true};
  }
  // EINVAL: a file system that cannot exchange names.
  return {notSupported(errno) || errno == EINVAL ? 0 : errno, false};
}

}  // namespace posix_extras
