// The save's verbs on POSIX. What only Linux has (extended attributes,
// file flags, fallocate, statx, renameat2, file system types) stands
// behind TOURNAMASTER_LINUX_EXTRAS, so that a build without it is the
// portable path a BSD or macOS build takes.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if TOURNAMASTER_LINUX_EXTRAS
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include "file_system.h"
#include "posix_signals.h"

const char* const file_system::kLineEnd = "\n";

struct file_system::SaveHandles {
  std::string name;             // as the user confirmed it
  bool existed = false;         // what kindOf() found under it
  int opened = -1;              // the name as the system opened it
  struct stat found = {};       // that file as opened
  int folder = -1;              // the folder holding it
  bool folderReadable = false;  // not only a path: it can be synced
  std::string base;             // its name in that folder
  bool located = false;         // folder and base led to it
  int newFile = -1;
  std::string newName;     // in `folder`
  std::string capability;  // the opened file's, as opened
  bool hasCapability = false;
  std::unique_ptr<ScopedSignalHandlers> cleanupHandlers;
};

namespace {

using file_system::Identity;
using file_system::SaveHandles;
using file_system::Which;

Identity identityOf(const struct stat& st) {
  Identity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

// The handle itself, to be closed; cppcheck misses the reference.
// cppcheck-suppress constParameter
int& handleOf(SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.opened : handles.newFile;
}

int handleOf(const SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.opened : handles.newFile;
}

const std::string& nameOf(const SaveHandles& handles, Which which) {
  return which == Which::kOpened ? handles.base : handles.newName;
}

void closeHandle(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An answer that says the file system has no such thing at all.
bool notSupported(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOTTY;
}

// ---- Where the opened file is

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The link's own target, or an empty string.
std::string readLink(const std::string& path, std::size_t sizeHint) {
  std::string target(sizeHint + 1 > 256 ? sizeHint + 1 : 256, '\0');
  for (;;) {
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The path that `path` leads to through its symbolic links, as open()
// followed them; false where it cannot be read back.
bool followLinks(std::string& path) {
  constexpr int kMaxLinks = 40;  // what Linux follows before ELOOP
  for (int link = 0; link <= kMaxLinks; ++link) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      return true;
    }
    const std::string target =
        readLink(path, static_cast<std::size_t>(st.st_size));
    if (target.empty()) {
      return false;
    }
    path = target.front() == '/' ? target
                                 : directoryOf(path).append("/").append(target);
  }
  return false;
}

// Holds open the folder of the file that was opened, and finds its name
// there, so that every name after this is relative to the folder's
// handle, however long the path.
void locate(SaveHandles& handles) {
  std::string path = handles.name;
  if (!followLinks(path)) {
    return;
  }
  const std::size_t slash = path.rfind('/');
  handles.base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (handles.base.empty() || handles.base == "." || handles.base == "..") {
    return;
  }
  const std::string folder = directoryOf(path);
  handles.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  handles.folderReadable = handles.folder >= 0;
#ifdef O_PATH
  if (handles.folder < 0) {
    // A folder the user may search but not list still takes names.
    handles.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
#endif
  struct stat found = {};
  handles.located = handles.folder >= 0 &&
                    fstatat(handles.folder, handles.base.c_str(), &found,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                    identityOf(found) == identityOf(handles.found);
}

bool inGroup(gid_t group) {
  if (group == getegid()) {
    return true;
  }
  const int count = getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(got, 0), group) !=
         groups.begin() + std::max(got, 0);
}

// ---- Extended attributes and file flags

#if TOURNAMASTER_LINUX_EXTRAS
constexpr const char* kCapability = "security.capability";

// The names of the file's extended attributes (its ACL among them), or
// false with errno set. A file system without them has none.
bool attributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      return notSupported(errno);
    }
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) {
      continue;  // grew in between
    }
    if (got < 0) {
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      names.emplace_back(list.data() + at);
      at += static_cast<ssize_t>(names.back().size()) + 1;
    }
    return true;
  }
}

bool attributeValue(int fd, const std::string& name, std::string& value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      return false;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) {
      return false;
    }
  }
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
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
#endif

// Whether the user may give a file of their own every extended attribute
// the opened file has: root may; the owner only user attributes and the
// access ACL.
bool attributesCanBeGiven(const SaveHandles& handles) {
#if TOURNAMASTER_LINUX_EXTRAS
  std::vector<std::string> names;
  if (!attributeNames(handles.opened, names)) {
    return false;
  }
  if (geteuid() == 0) {
    return true;
  }
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return startsWith(name, "user.") || name == "system.posix_acl_access";
  });
#else
  static_cast<void>(handles);
  return true;
#endif
}

// Whether the folder's flags forbid a rename or a removal in it; true
// where they cannot be read.
bool folderIsFixed(const SaveHandles& handles, const struct stat& folder) {
#if TOURNAMASTER_LINUX_EXTRAS
  static_cast<void>(folder);
  // statx reads them through a handle that is only a path, too.
  struct statx found = {};
  constexpr auto kFixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (statx(handles.folder, "", AT_EMPTY_PATH, 0, &found) == 0 &&
      (found.stx_attributes_mask & kFixed) == kFixed) {
    return (found.stx_attributes & kFixed) != 0;
  }
  int flags = 0;
  const int error = flagsOf(handles.folder, flags);
  if (error == 0) {
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }
  return !(handles.folderReadable && (notSupported(error) || error == EINVAL));
#elif defined(UF_APPEND) && defined(SF_APPEND)
  static_cast<void>(handles);
  return (folder.st_flags &
          (UF_APPEND | UF_IMMUTABLE | SF_APPEND | SF_IMMUTABLE)) != 0;
#else
  static_cast<void>(handles);
  static_cast<void>(folder);
  return false;
#endif
}

bool isMountPoint(const SaveHandles& handles, const struct stat& folder) {
  if (handles.found.st_dev != folder.st_dev) {
    return true;
  }
#if TOURNAMASTER_LINUX_EXTRAS
  struct statx found = {};
  if (statx(handles.opened, "", AT_EMPTY_PATH, 0, &found) == 0 &&
      (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

// Whether the file system keeps what is written to it, unlike the kernel's
// control files, where a write is a command.
bool keepsData(int fd) {
#if TOURNAMASTER_LINUX_EXTRAS
  struct statfs found = {};
  if (fstatfs(fd, &found) != 0) {
    return true;
  }
  constexpr unsigned long kControls[] = {
      PROC_SUPER_MAGIC,    SYSFS_MAGIC,      DEBUGFS_MAGIC,
      TRACEFS_MAGIC,       SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,     SELINUX_MAGIC,
      SMACK_MAGIC,         BINFMTFS_MAGIC,   0x62656570UL /* configfs */,
      0x65735543UL /* fusectl */};
  const auto type = static_cast<unsigned long>(found.f_type);
  return std::find(std::begin(kControls), std::end(kControls), type) ==
         std::end(kControls);
#else
  static_cast<void>(fd);
  return true;
#endif
}

// ---- What removes the save's file when a signal ends the program

volatile std::sig_atomic_t cleanupArmed = 0;
int cleanupFolder = -1;
char cleanupName[NAME_MAX + 1];
dev_t cleanupDevice = 0;
ino_t cleanupInode = 0;

extern "C" void onSignalDuringSave(int signal) {
  if (cleanupArmed != 0) {
    struct stat now = {};
    if (fstatat(cleanupFolder, cleanupName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == cleanupDevice && now.st_ino == cleanupInode) {
      unlinkat(cleanupFolder, cleanupName, 0);
    }
    cleanupArmed = 0;
  }
  // Installed with SA_RESETHAND: the signal, pending until the handler
  // returns, then takes its default action and ends the process by it.
  static_cast<void>(std::raise(signal));
}

int holdDepth = 0;
sigset_t beforeHold;

}  // namespace

namespace file_system {

SaveHandles* newSaveHandles() { return new SaveHandles; }

void deleteSaveHandles(SaveHandles* handles) {
  disarmCleanup();
  handles->cleanupHandlers.reset();
  closeHandle(handles->newFile);
  closeHandle(handles->opened);
  closeHandle(handles->folder);
  delete handles;
}

int kindOf(SaveHandles& handles, const std::string& name, Kind& kind) {
  handles.name = name;
  struct stat st = {};
  handles.existed = stat(name.c_str(), &st) == 0;
  // A name that cannot be looked up is the open's to refuse, with its
  // own reason.
  kind = !handles.existed      ? Kind::kAbsent
         : S_ISREG(st.st_mode) ? Kind::kRegular
         : S_ISDIR(st.st_mode) ? Kind::kDirectory
                               : Kind::kNotAFile;
  return 0;
}

int openName(SaveHandles& handles, bool& created) {
  const char* name = handles.name.c_str();
  // The shell's `>` opens with these, and O_TRUNC. O_NONBLOCK: a FIFO put
  // under the name since kindOf() must not hang the save.
  const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  created = false;
  if (handles.existed) {
    handles.opened = open(name, flags, 0666);
  } else {
    handles.opened = open(name, flags | O_EXCL, 0666);
    created = handles.opened >= 0;
    if (handles.opened < 0 && errno == EEXIST) {
      // A link to nothing: the open makes the file it names.
      struct stat link = {};
      const bool dangling = lstat(name, &link) == 0 && S_ISLNK(link.st_mode);
      handles.opened = open(name, flags, 0666);
      created = dangling && handles.opened >= 0;
    }
  }
  if (handles.opened < 0 && errno == EWOULDBLOCK) {
    // A lease, which only a regular file has: a blocking open breaks it
    // and waits for its holder, as the shell's does.
    struct stat st = {};
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
      handles.opened = open(name, flags & ~O_NONBLOCK, 0666);
    } else {
      errno = EWOULDBLOCK;
    }
  }
  if (handles.opened < 0) {
    return errno;
  }
  if (fstat(handles.opened, &handles.found) != 0) {
    return errno;
  }
  if (!S_ISREG(handles.found.st_mode)) {
    return 0;
  }
  created = created && handles.found.st_size == 0;
#if TOURNAMASTER_LINUX_EXTRAS
  handles.hasCapability =
      attributeValue(handles.opened, kCapability, handles.capability);
#endif
  locate(handles);
  return 0;
}

int factsOf(const SaveHandles& handles, Which which, Facts& facts) {
  const int fd = handleOf(handles, which);
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    return errno;
  }
  facts.identity = identityOf(st);
  facts.regular = S_ISREG(st.st_mode);
  facts.keepsData = keepsData(fd);
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
  return 0;
}

bool standardStream(int fd, Identity& identity) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  identity = identityOf(st);
  return true;
}

Surroundings surroundingsOf(const SaveHandles& handles) {
  Surroundings around;
  around.located = handles.located;
  if (!handles.located) {
    return around;
  }
  // A new file is its maker's: only root can give it another owner, and
  // its owner only a group they are in.
  around.ownerGiven = geteuid() == 0 || (handles.found.st_uid == geteuid() &&
                                         inGroup(handles.found.st_gid));
  struct stat folder = {};
  if (fstat(handles.folder, &folder) != 0) {
    return around;
  }
  around.folderTakesNames =
      faccessat(handles.folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
  around.folderFixed = folderIsFixed(handles, folder);
  around.mountPoint = isMountPoint(handles, folder);
  around.attributesGiven = attributesCanBeGiven(handles);
  return around;
}

int makeNewFile(SaveHandles& handles, const std::string& name) {
  handles.newFile = openat(
      handles.folder, name.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (handles.newFile < 0) {
    return errno;
  }
  handles.newName = name;
  return 0;
}

int giveProtections(SaveHandles& handles, bool& all) {
  all = false;
  const struct stat& old = handles.found;
  struct stat made = {};
  if (fstat(handles.newFile, &made) != 0) {
    return errno;
  }
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      fchown(handles.newFile, old.st_uid, old.st_gid) != 0) {
    return errno == EPERM ? 0 : errno;
  }
  // After the owner, which clears the set-ID bits; those come after the
  // record, which would clear them again.
  const mode_t mode = old.st_mode & 01777;
  if (fchmod(handles.newFile, mode) != 0) {
    const int error = errno;
    // A file system without modes gives every file the same one.
    const bool sameAnyway = notSupported(error) &&
                            fstat(handles.newFile, &made) == 0 &&
                            (made.st_mode & 01777) == mode;
    if (!sameAnyway) {
      return error == EPERM || notSupported(error) ? 0 : error;
    }
  }
#if TOURNAMASTER_LINUX_EXTRAS
  std::vector<std::string> names;
  std::vector<std::string> given;
  if (!attributeNames(handles.opened, names) ||
      !attributeNames(handles.newFile, given)) {
    return errno;
  }
  std::string value;
  for (const std::string& name : names) {
    if (name == kCapability) {
      continue;
    }
    if (!attributeValue(handles.opened, name, value)) {
      return errno;
    }
    if (fsetxattr(handles.newFile, name.c_str(), value.data(), value.size(),
                  0) != 0) {
      return errno == EPERM || notSupported(errno) ? 0 : errno;
    }
  }
  // What the folder gave the new file of its own (a default ACL) and the
  // old one did not have would change who may use the record.
  for (const std::string& name : given) {
    if (std::find(names.begin(), names.end(), name) == names.end() &&
        fremovexattr(handles.newFile, name.c_str()) != 0 && errno != ENODATA) {
      return errno == EPERM ? 0 : errno;
    }
  }
  int oldFlags = 0;
  int madeFlags = 0;
  const int oldError = flagsOf(handles.opened, oldFlags);
  const int madeError = flagsOf(handles.newFile, madeFlags);
  if (oldError != 0 || madeError != 0) {
    // Where neither has flags there are none to keep.
    if ((oldError != 0 && !notSupported(oldError) && oldError != EINVAL) ||
        (oldFlags & kGivenFlags) != 0) {
      return 0;
    }
  } else if ((oldFlags & kGivenFlags) != (madeFlags & kGivenFlags)) {
    int wanted = (madeFlags & ~kGivenFlags) | (oldFlags & kGivenFlags);
    if (ioctl(handles.newFile, FS_IOC_SETFLAGS, &wanted) != 0) {
      return errno == EPERM || notSupported(errno) ? 0 : errno;
    }
  }
#endif
  all = true;
  return 0;
}

int giveWhatWritingClears(SaveHandles& handles, Which which) {
  const int fd = handleOf(handles, which);
#if TOURNAMASTER_LINUX_EXTRAS
  if (handles.hasCapability &&
      fsetxattr(fd, kCapability, handles.capability.data(),
                handles.capability.size(), 0) != 0) {
    return errno;
  }
#endif
  if ((handles.found.st_mode & 06000) != 0 &&
      fchmod(fd, handles.found.st_mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

int writeAt(SaveHandles& handles, Which which, std::int64_t offset,
            const char* data, std::size_t size) {
  const int fd = handleOf(handles, which);
  auto at = static_cast<off_t>(offset);
  while (size != 0) {
    const ssize_t count = pwrite(fd, data, size, at);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return errno;
    }
    if (count == 0) {
      return EIO;
    }
    data += count;
    at += count;
    size -= static_cast<std::size_t>(count);
  }
  return 0;
}

int setLength(SaveHandles& handles, Which which, std::int64_t length) {
  return ftruncate(handleOf(handles, which), static_cast<off_t>(length)) == 0
             ? 0
             : errno;
}

int sync(SaveHandles& handles, Which which) {
  // EINVAL: a file that has nothing to sync.
  return fsync(handleOf(handles, which)) == 0 || errno == EINVAL ? 0 : errno;
}

int close(SaveHandles& handles, Which which) {
  int& fd = handleOf(handles, which);
  const int handle = fd;
  fd = -1;
  // EINTR: Linux has closed it all the same.
  return handle < 0 || ::close(handle) == 0 || errno == EINTR ? 0 : errno;
}

int reserve(SaveHandles& handles, std::int64_t length, bool& reserved) {
  reserved = false;
#if TOURNAMASTER_LINUX_EXTRAS
  // Room past the end is taken without moving the end.
  if (fallocate(handles.opened, FALLOC_FL_KEEP_SIZE, 0,
                static_cast<off_t>(length)) == 0) {
    reserved = true;
    return 0;
  }
  return notSupported(errno) ? 0 : errno;
#else
  static_cast<void>(handles);
  static_cast<void>(length);
  return 0;
#endif
}

std::int64_t freeBytes(const SaveHandles& handles) {
  struct statvfs found = {};
  if (fstatvfs(handles.opened, &found) != 0) {
    return -1;
  }
  const auto blocks = geteuid() == 0 ? found.f_bfree : found.f_bavail;
  return static_cast<std::int64_t>(blocks) *
         static_cast<std::int64_t>(found.f_frsize);
}

std::int64_t longestFile() {
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

int exchange(SaveHandles& handles, bool& exchanged) {
  exchanged = false;
#if TOURNAMASTER_LINUX_EXTRAS
  if (renameat2(handles.folder, handles.newName.c_str(), handles.folder,
                handles.base.c_str(), RENAME_EXCHANGE) == 0) {
    exchanged = true;
    return 0;
  }
  return notSupported(errno) || errno == EINVAL || errno == EBUSY ? 0 : errno;
#else
  static_cast<void>(handles);
  return 0;
#endif
}

int renameOver(SaveHandles& handles, bool& inUse) {
  inUse = false;
  if (renameat(handles.folder, handles.newName.c_str(), handles.folder,
               handles.base.c_str()) == 0) {
    return 0;
  }
  // Something is mounted on it: the system holds it where it is.
  inUse = errno == EBUSY;
  return inUse ? 0 : errno;
}

int reopen(SaveHandles& handles) {
  closeHandle(handles.opened);
  handles.opened =
      openat(handles.folder, handles.base.c_str(),
             O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return handles.opened >= 0 ? 0 : errno;
}

int identityUnder(const SaveHandles& handles, Which which, Identity& identity) {
  struct stat now = {};
  if (fstatat(handles.folder, nameOf(handles, which).c_str(), &now,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  identity = identityOf(now);
  return 0;
}

void removeName(SaveHandles& handles, Which which, const Identity& only) {
  Identity now;
  if (handles.folder >= 0 && !nameOf(handles, which).empty() &&
      identityUnder(handles, which, now) == 0 && now == only) {
    unlinkat(handles.folder, nameOf(handles, which).c_str(), 0);
  }
}

int syncFolder(SaveHandles& handles, bool& synced) {
  synced = false;
  // A folder held by its path alone cannot be synced.
  if (!handles.folderReadable) {
    return 0;
  }
  if (fsync(handles.folder) == 0) {
    synced = true;
    return 0;
  }
  return errno == EINVAL || errno == EBADF || errno == EROFS ? 0 : errno;
}

void prepareCleanup(SaveHandles& handles) {
  handles.cleanupHandlers = std::make_unique<ScopedSignalHandlers>();
  // The cleanup removes a file the save still needs: only a signal that
  // will end the program may run it.
  handles.cleanupHandlers->replaceFatal(onSignalDuringSave, SA_RESETHAND,
                                        Takeover::kOnlyAtDefault);
}

void hold() {
  if (holdDepth++ != 0) {
    return;
  }
  sigset_t fatal;
  sigemptyset(&fatal);
  forEachFatalSignal(
      [](int signal, void* set) {
        sigaddset(static_cast<sigset_t*>(set), signal);
      },
      &fatal);
  sigprocmask(SIG_BLOCK, &fatal, &beforeHold);
}

void letIn() {
  if (--holdDepth == 0) {
    sigprocmask(SIG_SETMASK, &beforeHold, nullptr);
  }
}

void armCleanup(SaveHandles& handles, Which which, const Identity& only) {
  cleanupArmed = 0;
  const std::string& name = nameOf(handles, which);
  if (handles.folder < 0 || name.empty() || name.size() >= sizeof cleanupName) {
    return;
  }
  std::memcpy(cleanupName, name.c_str(), name.size() + 1);
  cleanupFolder = handles.folder;
  cleanupDevice = static_cast<dev_t>(only.volume);
  cleanupInode = static_cast<ino_t>(only.index);
  cleanupArmed = 1;
}

void disarmCleanup() { cleanupArmed = 0; }

unsigned long long uniqueNumber() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^
         (static_cast<unsigned long long>(now.tv_sec) << 30U) ^
         (static_cast<unsigned long long>(getpid()) << 20U);
}

}  // namespace file_system
