#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "file_replacement.h"
#include "file_system.h"
#include "posix_io.h"
#include "posix_signals.h"

struct file_system::SaveHandles {
  std::string filename;
  int target = -1;              // the name as the system opened it
  struct stat opened = {};      // what that open found
  int folder = -1;              // the folder holding the opened file
  bool folderReadable = false;  // not only a path: it can be synced
  std::string base;             // the opened file's name in that folder
  bool located = false;         // folder and base still lead to it
  int newFile = -1;
  std::string newName;  // in `folder`
  std::unique_ptr<ScopedSignalHandlers> cleanupHandlers;
};

namespace {

using SaveHandles = file_system::SaveHandles;

// What a signal that ends the program removes first: the one file of the
// save's own, named relative to its folder's handle.
volatile std::sig_atomic_t cleanupArmed = 0;
int cleanupFolder = -1;
char cleanupName[NAME_MAX + 1];

extern "C" void onSignalDuringSave(int signal) {
  if (cleanupArmed != 0) {
    unlinkat(cleanupFolder, cleanupName, 0);
    cleanupArmed = 0;
  }
  // Installed with SA_RESETHAND: the signal, pending until the handler
  // returns, then takes its default action and ends the process by it.
  static_cast<void>(std::raise(signal));
}

void arm(SaveHandles& system, const std::string& name) {
  if (name.size() >= sizeof cleanupName) {
    return;
  }
  cleanupArmed = 0;
  std::memcpy(cleanupName, name.c_str(), name.size() + 1);
  cleanupFolder = system.folder;
  if (!system.cleanupHandlers) {
    system.cleanupHandlers = std::make_unique<ScopedSignalHandlers>();
    // The cleanup removes a file the save still needs: only a signal that
    // will end the program may run it.
    system.cleanupHandlers->replaceFatal(onSignalDuringSave, SA_RESETHAND,
                                         Takeover::kOnlyAtDefault);
  }
  cleanupArmed = 1;
}

void disarm(SaveHandles& system) {
  cleanupArmed = 0;
  system.cleanupHandlers.reset();
}

void closeHandle(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The link's own target, or an empty string with errno set.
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

// Finds the folder and the name there of the file that was opened, and
// holds the folder open, so that everything after names files relative to
// it, however long the path.
void locate(SaveHandles& system) {
  std::string path = system.filename;
  if (!followLinks(path)) {
    return;
  }
  const std::size_t slash = path.rfind('/');
  system.base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (system.base.empty() || system.base == "." || system.base == "..") {
    return;
  }
  const std::string folder = directoryOf(path);
  system.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  system.folderReadable = system.folder >= 0;
#ifdef O_PATH
  if (system.folder < 0) {
    // A folder the user may search but not list still takes names.
    system.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
#endif
  struct stat found = {};
  system.located = system.folder >= 0 &&
                   fstatat(system.folder, system.base.c_str(), &found,
                           AT_SYMLINK_NOFOLLOW) == 0 &&
                   sameFile(found, system.opened);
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
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) {
      return true;
    }
  }
  return false;
}

// The names of the file's extended attributes (its ACL among them), or
// false with errno set. A file system without them has none.
bool attributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      return errno == ENOTSUP;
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

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether this user may give a file of their own every attribute that the
// opened file has: root may; the owner may set user attributes and the
// access ACL, and no others.
bool attributesCanBeGiven(const SaveHandles& system) {
  std::vector<std::string> names;
  if (!attributeNames(system.target, names)) {
    return false;
  }
  if (geteuid() == 0) {
    return true;
  }
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return startsWith(name, "user.") || name == "system.posix_acl_access";
  });
}

#ifdef FS_IOC_GETFLAGS
// Whether a failed FS_IOC_GETFLAGS means only that the file system, or a
// handle held by its path alone, has no such flags.
bool hasNoFlags(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS ||
         error == EINVAL;
}
#endif

// Whether the folder's flags forbid a rename or a removal in it.
bool folderIsAppendOnly(const SaveHandles& system) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
  int flags = 0;
  if (ioctl(system.folder, FS_IOC_GETFLAGS, &flags) == 0) {
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }
  // Only a folder without such flags may go on.
  return !hasNoFlags(errno);
#else
  static_cast<void>(system);
  return false;
#endif
}

// Whether something is mounted on the opened file, which no rename can
// replace.
bool isMountPoint(const SaveHandles& system, const struct stat& folder) {
  if (system.opened.st_dev != folder.st_dev) {
    return true;
  }
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx found = {};
  if (statx(system.target, "", AT_EMPTY_PATH, 0, &found) == 0 &&
      (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

int lastError() { return errno != 0 ? errno : EIO; }

// Gets the file to stable storage, then lets go of it; a close that fails
// can be the first report of a failed write. EINVAL: a file system that
// has nothing to sync. EINTR: Linux has closed it all the same.
int syncAndClose(int& fd) {
  if (fsync(fd) != 0 && errno != EINVAL) {
    return errno;
  }
  const int handle = fd;
  fd = -1;
  if (close(handle) != 0 && errno != EINTR) {
    return errno;
  }
  return 0;
}

// Gives the new file the opened one's flags that its owner may set
// (chattr's s, u, c, S, d, A, t, C, m), clearing those the folder gave it
// that the old one lacks. A file system without flags has nothing to keep.
int giveFlags(const SaveHandles& system) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_IOC_SETFLAGS)
  constexpr int kKept = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                        FS_NODUMP_FL | FS_NOATIME_FL | FS_NOTAIL_FL |
                        FS_NOCOW_FL | FS_NOCOMP_FL;
  int old = 0;
  int made = 0;
  // The kernel reads and writes an int here, whatever the macro says.
  if (ioctl(system.target, FS_IOC_GETFLAGS, &old) != 0 ||
      ioctl(system.newFile, FS_IOC_GETFLAGS, &made) != 0) {
    return hasNoFlags(errno) ? 0 : errno;
  }
  if ((old & kKept) == (made & kKept)) {
    return 0;
  }
  int wanted = (made & ~kKept) | (old & kKept);
  if (ioctl(system.newFile, FS_IOC_SETFLAGS, &wanted) != 0) {
    return errno;
  }
#else
  static_cast<void>(system);
#endif
  return 0;
}

}  // namespace

namespace file_system {

SaveHandles* newSaveHandles() { return new SaveHandles; }

void deleteSaveHandles(SaveHandles* system) {
  disarm(*system);
  closeHandle(system->newFile);
  closeHandle(system->target);
  closeHandle(system->folder);
  delete system;
}

int checkName(SaveHandles& system, const std::string& filename) {
  system.filename = filename;
  return 0;
}

int openTarget(SaveHandles& system, bool& created) {
  const char* name = system.filename.c_str();
  // A FIFO would hang the save, a device would swallow the record: these
  // are refused before any open can touch them.
  struct stat st = {};
  const bool existed = stat(name, &st) == 0;
  if (existed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return kNotARegularFile;
  }
  // The shell's `>` opens with these, and O_TRUNC: the emptying is the
  // save's to do, once it has chosen how.
  const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  created = false;
  if (existed) {
    system.target = open(name, flags, 0666);
  } else {
    system.target = open(name, flags | O_EXCL, 0666);
    created = system.target >= 0;
    if (system.target < 0 && errno == EEXIST) {
      // A link to nothing: the open makes the file it names.
      struct stat link = {};
      const bool dangling = lstat(name, &link) == 0 && S_ISLNK(link.st_mode);
      system.target = open(name, flags, 0666);
      created = dangling && system.target >= 0;
    }
  }
  if (system.target < 0) {
    return errno == ENXIO ? kNotARegularFile : errno;
  }
  if (fstat(system.target, &system.opened) != 0) {
    return errno;
  }
  if (!S_ISREG(system.opened.st_mode)) {
    return kNotARegularFile;
  }
  created = created && system.opened.st_size == 0;
  locate(system);
  if (created && system.located) {
    arm(system, system.base);
  }
  return 0;
}

bool mayReplaceByRename(SaveHandles& system) {
  if (!system.located) {
    return false;
  }
  // A new file is its maker's: only root can give it another owner, and
  // its owner only a group they are in.
  if (geteuid() != 0 &&
      (system.opened.st_uid != geteuid() || !inGroup(system.opened.st_gid))) {
    return false;
  }
  struct stat folder = {};
  if (fstat(system.folder, &folder) != 0 ||
      faccessat(system.folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return false;
  }
  return !isMountPoint(system, folder) && !folderIsAppendOnly(system) &&
         attributesCanBeGiven(system);
}

int makeNewFile(SaveHandles& system, const std::string& name) {
  system.newFile = openat(
      system.folder, name.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (system.newFile < 0) {
    return errno;
  }
  system.newName = name;
  arm(system, name);
  return 0;
}

int giveProtections(SaveHandles& system) {
  const struct stat& old = system.opened;
  struct stat made = {};
  if (fstat(system.newFile, &made) != 0) {
    return errno;
  }
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      fchown(system.newFile, old.st_uid, old.st_gid) != 0) {
    return errno;
  }
  // After the owner, which clears the set-ID bits.
  if (fchmod(system.newFile, old.st_mode & 07777) != 0) {
    return errno;
  }
  std::vector<std::string> names;
  if (!attributeNames(system.target, names)) {
    return lastError();
  }
  std::vector<char> value;
  for (const std::string& name : names) {
    const ssize_t size = fgetxattr(system.target, name.c_str(), nullptr, 0);
    if (size < 0) {
      return errno;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        fgetxattr(system.target, name.c_str(), value.data(), value.size());
    if (got < 0) {
      return errno;
    }
    if (fsetxattr(system.newFile, name.c_str(), value.data(),
                  static_cast<std::size_t>(got), 0) != 0) {
      return errno;
    }
  }
  // What the folder gave the new file of its own (a default ACL) and the
  // old one did not have would change who may use the record.
  std::vector<std::string> given;
  if (!attributeNames(system.newFile, given)) {
    return lastError();
  }
  for (const std::string& name : given) {
    const bool kept =
        std::find(names.begin(), names.end(), name) != names.end();
    if (!kept && fremovexattr(system.newFile, name.c_str()) != 0 &&
        errno != ENODATA) {
      return errno;
    }
  }
  return giveFlags(system);
}

int write(const SaveHandles& system, const char* data, std::size_t size) {
  return writeAll(system.newFile >= 0 ? system.newFile : system.target, data,
                  size);
}

int commitNewFile(SaveHandles& system) {
  if (const int error = syncAndClose(system.newFile); error != 0) {
    return error;
  }
  struct stat now = {};
  if (fstatat(system.folder, system.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return errno;
  }
  if (!sameFile(now, system.opened)) {
    return EAGAIN;  // another file took the name meanwhile
  }
  if (renameat(system.folder, system.newName.c_str(), system.folder,
               system.base.c_str()) != 0) {
    return errno;
  }
  disarm(system);
  system.newName.clear();
  if (system.folderReadable) {
    // Best effort: some file systems cannot sync a folder, and the record
    // is already in place under its name.
    static_cast<void>(fsync(system.folder));
  }
  return 0;
}

void removeNewFile(SaveHandles& system) {
  closeHandle(system.newFile);
  if (!system.newName.empty()) {
    unlinkat(system.folder, system.newName.c_str(), 0);
    system.newName.clear();
  }
  disarm(system);
}

int reserveInPlace(SaveHandles& system, const char* data, std::size_t size,
                   bool& reserved) {
  static_cast<void>(data);  // stored as it is
  reserved = false;
  const auto length = static_cast<off_t>(size);
  if (length == 0) {
    reserved = true;
    return 0;
  }
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  // Room past the end is taken without moving the end: if there is none,
  // the old record is as it was.
  if (fallocate(system.target, FALLOC_FL_KEEP_SIZE, 0, length) == 0) {
    reserved = true;
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return errno;
  }
#endif
  // Without such a call, bytes the old record already holds need no more.
  struct stat now = {};
  reserved = fstat(system.target, &now) == 0 && now.st_size >= length &&
             static_cast<off_t>(now.st_blocks) * 512 >= length;
  return 0;
}

int commitInPlace(SaveHandles& system) {
  const off_t length = lseek(system.target, 0, SEEK_CUR);
  if (length < 0 || ftruncate(system.target, length) != 0) {
    return errno;
  }
  if (const int error = syncAndClose(system.target); error != 0) {
    return error;
  }
  disarm(system);
  if (system.folderReadable) {
    static_cast<void>(fsync(system.folder));  // a new name, best effort
  }
  return 0;
}

void removeCreatedTarget(SaveHandles& system) {
  struct stat now = {};
  if (system.located &&
      fstatat(system.folder, system.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      sameFile(now, system.opened)) {
    unlinkat(system.folder, system.base.c_str(), 0);
  }
  disarm(system);
}

unsigned long long uniqueNumber() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^
         (static_cast<unsigned long long>(now.tv_sec) << 30U) ^
         (static_cast<unsigned long long>(getpid()) << 20U);
}

}  // namespace file_system
