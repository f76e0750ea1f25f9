#include "file_replacement.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Saving a record: a new file beside the target, renamed over it.
namespace {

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

// Follows symbolic links as open() would, to the file the record is to
// replace, so that a link stays a link; a link to nothing names the file to
// make. `exists` says whether `path` ended on something, described by `st`.
int resolveTarget(std::string& path, struct stat& st, bool& exists) {
  constexpr int kMaxLinks = 40;  // what Linux allows before ELOOP
  for (int link = 0; link <= kMaxLinks; ++link) {
    if (lstat(path.c_str(), &st) != 0) {
      exists = false;
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    const std::string target =
        readLink(path, static_cast<std::size_t>(st.st_size));
    if (target.empty()) {
      return errno != 0 ? errno : ENOENT;
    }
    if (target.front() == '/') {
      path = target;
    } else {
      path = directoryOf(path).append("/").append(target);
    }
  }
  return ELOOP;
}

// Unique enough with O_EXCL behind it. Never the C library's rand(): its
// sequence belongs to the gauge.
std::string newFileName(const std::string& directory, unsigned attempt) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long long mixed =
      (static_cast<unsigned long long>(now.tv_nsec) ^
       (static_cast<unsigned long long>(getpid()) << 20U) ^
       (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ULL)) &
      0xFFFFFFFFFFULL;
  char name[32];
  static_cast<void>(
      std::snprintf(name, sizeof name, ".tournamaster-%010llx.tmp", mixed));
  return directory + "/" + name;
}

void syncDirectory(const std::string& directory) {
  // Best effort: some file systems cannot sync a directory, and the record
  // is already in place under its name.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    static_cast<void>(fsync(fd));
    close(fd);
  }
}

}  // namespace

int FileReplacement::begin(const std::string& filename) {
  std::string target = filename;
  struct stat st = {};
  bool exists = false;
  if (const int error = resolveTarget(target, st, exists); error != 0) {
    return error;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    return EISDIR;  // what the system answers to writing a directory
  }
  // A FIFO would hang the save, a device would swallow the record.
  if (exists && !S_ISREG(st.st_mode)) {
    return kNotARegularFile;
  }
  // A rename needs only the folder's permission; a record the user may
  // not write stays theirs to refuse, as it always was.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return errno;
  }
  target_ = target;

  // A new record gets 0666 less the umask. One that replaces another
  // stays private until commit() gives it the old one's mode: until then
  // the stream must be able to open it, and nobody else read it.
  const mode_t mode = exists ? 0600 : 0666;
  const std::string directory = directoryOf(target);
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string name = newFileName(directory, attempt);
    fd_ = open(name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               mode);
    if (fd_ >= 0) {
      path_ = name;
      break;
    }
    error = errno;
  }
  if (fd_ < 0) {
    // A folder the user may not add to, holding a file they may write:
    // writing it in place is what has always worked there.
    if (exists && (error == EACCES || error == EPERM)) {
      fd_ = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) {
        return errno;
      }
      struct stat opened = {};
      if (fstat(fd_, &opened) != 0) {
        return errno;
      }
      if (!S_ISREG(opened.st_mode)) {
        return kNotARegularFile;
      }
      path_ = target_;
      inPlace_ = true;
      return 0;
    }
    return error;
  }
  return 0;
}

int FileReplacement::commit() {
  struct stat old = {};
  if (!inPlace_ && stat(target_.c_str(), &old) == 0) {
    // Best effort, as an editor does: the owner back (as root), then the
    // exact bits. A failure leaves the new record private, never wider.
    static_cast<void>(fchown(fd_, old.st_uid, old.st_gid));
    static_cast<void>(fchmod(fd_, old.st_mode & 07777));
  }
  if (fsync(fd_) != 0 && errno != EINVAL) {
    return errno;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) {
    return errno;
  }
  if (!inPlace_) {
    if (rename(path_.c_str(), target_.c_str()) != 0) {
      return errno;
    }
    syncDirectory(directoryOf(target_.string()));
  }
  committed_ = true;
  return 0;
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) {
    close(fd_);
  }
  if (madeNewFile() && !committed_) {
    unlink(path_.c_str());
  }
}
