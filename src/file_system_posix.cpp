// The save's verbs on POSIX. What only Linux has comes from
// file_system_linux.cpp, or its portable stand-in, through
// file_system_posix.h.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_system.h"
#include "file_system_posix.h"
#include "posix_signals.h"

namespace file_system {

// What holds a descriptor closes it when it goes.
struct HoldsDescriptor {
  explicit HoldsDescriptor(int initial) : fd(initial) {}
  ~HoldsDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  HoldsDescriptor(const HoldsDescriptor&) = delete;
  HoldsDescriptor& operator=(const HoldsDescriptor&) = delete;

  int fd;
};

struct File::Native : HoldsDescriptor {
  Native() : HoldsDescriptor(-1) {}

  std::string name;  // in its directory
  Identity identity;
};

struct Directory::Native : HoldsDescriptor {
  // AT_FDCWD: the working directory, not to be closed.
  Native() : HoldsDescriptor(AT_FDCWD) {}
};

void File::Close::operator()(Native* native) const { delete native; }
void Directory::Close::operator()(Native* native) const { delete native; }
Identity File::identity() const {
  return native_ ? native_->identity : Identity{};
}
Directory::Directory() : native_(new Native) {}

}  // namespace file_system

namespace {

using file_system::Directory;
using file_system::File;
using file_system::Identity;
using file_system::Result;

Identity identityOf(const struct stat& st) {
  Identity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

// An answer that says the file system has no such thing at all.
bool notSupported(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOTTY;
}

// A file, with who it is; or errno, with nothing left open.
Result<File> fileFor(int fd, const std::string& name) {
  struct stat opened = {};
  if (fstat(fd, &opened) != 0) {
    const int error = errno;
    ::close(fd);
    return {error, File()};
  }
  auto native = std::make_unique<File::Native>();
  native->fd = fd;
  native->name = name;
  native->identity = identityOf(opened);
  return {0, File(native.release())};
}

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

// Follows the symbolic links at `path`, as open() does, to the first name
// that is not one: 0 there, or the errno of the name that cannot be
// looked at (ENOENT: it does not exist), with `path` that name; EEXIST
// where a link cannot be read back, as when it changed meanwhile.
int walkLinks(std::string& path, int& links) {
  constexpr int kMaxLinks = 40;  // what Linux follows before ELOOP
  for (links = 0; links <= kMaxLinks; ++links) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      return 0;
    }
    const std::string target =
        readLink(path, static_cast<std::size_t>(st.st_size));
    if (target.empty()) {
      return EEXIST;
    }
    path = target.front() == '/' ? target
                                 : directoryOf(path).append("/").append(target);
  }
  return ELOOP;
}

// The path that `path` leads to through its symbolic links, as open()
// followed them; false where it cannot be read back.
bool followLinks(std::string& path) {
  int links = 0;
  return walkLinks(path, links) == 0;
}

// Where a dangling link at `path` leads: the path of the file it names,
// which does not exist. EEXIST where `path` is no such link (any more).
int danglingTarget(std::string& path) {
  int links = 0;
  const int error = walkLinks(path, links);
  if (error == ENOENT) {
    return links > 0 ? 0 : EEXIST;
  }
  return error == 0 ? EEXIST : error;
}

// ---- What removes the save's file when a signal ends the program

volatile std::sig_atomic_t armed = 0;
int armedDirectory = AT_FDCWD;
char armedName[PATH_MAX + 1];
Identity armedFile;

// The one removal, for the signal handler and the save alike: the armed
// name, while it still holds the armed file. Async-signal-safe.
int removeArmedFile() {
  if (armed == 0) {
    return 0;
  }
  int error = 0;
  struct stat now = {};
  if (fstatat(armedDirectory, armedName, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno == ENOENT ? 0 : errno;  // gone already, or not known
  } else if (identityOf(now) == armedFile &&
             unlinkat(armedDirectory, armedName, 0) != 0) {
    error = errno;
  }
  armed = 0;
  return error;
}

extern "C" void onSignalDuringSave(int signal) {
  static_cast<void>(removeArmedFile());
  // Installed with SA_RESETHAND: the signal, pending until the handler
  // returns, then takes its default action and ends the process by it.
  static_cast<void>(std::raise(signal));
}

class PosixFileSystem final : public file_system::FileSystem {
 public:
  Result<file_system::Kind> lookUp(const std::string& name) override {
    using file_system::Kind;
    struct stat st = {};
    if (stat(name.c_str(), &st) == 0) {
      return {0, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? Kind::kExisting
                                                            : Kind::kNotAFile};
    }
    if (errno != ENOENT) {
      return {errno, Kind::kAbsent};
    }
    struct stat link = {};
    const bool dangling =
        lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return {0, dangling ? Kind::kDanglingLink : Kind::kAbsent};
  }

  Result<File> open(const std::string& name, file_system::Open how,
                    file_system::Access access) override {
    using file_system::Open;
    // The shell's `>` opens with these, and O_TRUNC. O_NONBLOCK: a FIFO
    // put under the name since lookUp() must not hang the save.
    int flags =
        (access == file_system::Access::kReadWrite ? O_RDWR : O_WRONLY) |
        O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    // A link to nothing is followed by hand to the file it names, which is
    // then made as a new name is: a file another program makes there
    // meanwhile is never taken for this save's own, and the made file is
    // known by where it is, not by the link.
    std::string path = name;
    if (how == Open::kThroughLink) {
      if (const int error = danglingTarget(path); error != 0) {
        return {error, File()};
      }
    }
    const bool creates = how == Open::kCreate || how == Open::kThroughLink;
    if (creates) {
      flags |= O_EXCL;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    // A lease is broken for the first open that meets it; later ones are
    // refused until its holder lets go, or the kernel takes it away after
    // lease-break-time (45 s). A holder that lets go does so at once; one
    // that does not, or takes it again, refuses the save after a second.
    // Asked again without O_NONBLOCK, the open would hang on a FIFO put
    // under the name meanwhile.
    constexpr int kTries = 100;
    for (int tried = 1; fd < 0 && errno == EWOULDBLOCK &&
                        how == Open::kExistingWaiting && tried < kTries;
         ++tried) {
      constexpr long kTenMilliseconds = 10'000'000;
      const struct timespec pause = {0, kTenMilliseconds};
      nanosleep(&pause, nullptr);
      fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
      return {errno, File()};
    }
    Result<File> file = fileFor(fd, path);
    if (file.error != 0 && creates) {
      unlink(path.c_str());  // made by this open alone
    }
    if (file.error == 0 && how == Open::kThroughLink) {
      // The name, followed by the kernel (and its protected_symlinks),
      // must lead to what was made by hand.
      struct stat via = {};
      const int followed = stat(name.c_str(), &via) == 0 ? 0 : errno;
      if (followed != 0 || ::identityOf(via) != file.value.identity()) {
        struct stat made = {};
        if (lstat(path.c_str(), &made) == 0 &&
            ::identityOf(made) == file.value.identity()) {
          unlink(path.c_str());
        }
        return {followed == 0 || followed == ENOENT ? EEXIST : followed,
                File()};
      }
    }
    return file;
  }

  Result<file_system::Status> status(const File& file) override {
    const int fd = file.native().fd;
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
      return {errno, {}};
    }
    file_system::Status status;
    status.regular = S_ISREG(st.st_mode);
    status.pseudo = posix_extras::onPseudoFileSystem(fd);
    status.size = static_cast<std::int64_t>(st.st_size);
    return {0, status};
  }

  Result<bool> isStandardStream(const File& file) override {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st = {};
      if (fstat(fd, &st) == 0 && ::identityOf(st) == file.identity()) {
        return {0, true};
      }
    }
    return {0, false};
  }

  Result<Identity> identityOf(const std::string& name) override {
    struct stat st = {};
    if (stat(name.c_str(), &st) != 0) {
      return {errno, {}};
    }
    return {0, ::identityOf(st)};
  }

  Result<Directory> locate(File& file, const std::string& name) override {
    std::string path = name;
    if (!followLinks(path)) {
      return {ENOENT, Directory()};
    }
    const std::size_t slash = path.rfind('/');
    const std::string base =
        slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
      return {ENOENT, Directory()};
    }
    const std::string parent = directoryOf(path);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // A directory the user may search but not list still takes names.
      fd = posix_extras::openDirectoryPath(parent.c_str());
    }
    if (fd < 0) {
      return {errno, Directory()};
    }
    auto native = std::make_unique<Directory::Native>();
    native->fd = fd;
    Directory directory(native.release());
    struct stat found = {};
    if (fstatat(fd, base.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      return {errno, Directory()};
    }
    if (::identityOf(found) != file.identity()) {
      return {ENOENT, Directory()};
    }
    file.native().name = base;
    return {0, std::move(directory)};
  }

  Directory workingDirectory() override { return {}; }

  Result<bool> isAppendOnlyOrImmutable(const Directory& directory) override {
    struct stat found = {};
    if (fstat(directory.native().fd, &found) != 0) {
      return {errno, true};
    }
    return posix_extras::isAppendOnlyOrImmutable(directory.native().fd, found);
  }

  int lock(File& file) override {
    while (flock(file.native().fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) {
        return errno;
      }
    }
    return 0;
  }

  Result<File> createTemporary(Directory& directory,
                               const std::string& name) override {
    const int fd = openat(
        directory.native().fd, name.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      return {errno, File()};
    }
    Result<File> file = fileFor(fd, name);
    if (file.error != 0) {
      unlinkat(directory.native().fd, name.c_str(), 0);  // as it was
    }
    return file;
  }

  bool give(file_system::Protection what, const File& from, File& to) override {
    using file_system::Protection;
    const int fd = to.native().fd;
    struct stat old = {};
    struct stat made = {};
    if (fstat(from.native().fd, &old) != 0 || fstat(fd, &made) != 0) {
      return false;
    }
    switch (what) {
      case Protection::kOwner:
        // Asked only for a change: a file system without owners has no
        // chown at all.
        return (old.st_uid == made.st_uid && old.st_gid == made.st_gid) ||
               fchown(fd, old.st_uid, old.st_gid) == 0;
      case Protection::kPermissions:
        return giveMode(fd, old.st_mode & 07777);
      case Protection::kExtendedAttributes:
        return posix_extras::giveExtendedAttributes(from.native().fd, fd);
      case Protection::kFlags:
        return posix_extras::giveFlags(from.native().fd, fd);
    }
    return false;
  }

  int readAt(File& file, std::int64_t offset, char* data,
             std::size_t size) override {
    auto at = static_cast<off_t>(offset);
    while (size != 0) {
      const ssize_t count = pread(file.native().fd, data, size, at);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0) {
        return errno;
      }
      if (count == 0) {
        return EIO;  // shorter than its size said
      }
      data += count;
      at += count;
      size -= static_cast<std::size_t>(count);
    }
    return 0;
  }

  int writeAt(File& file, std::int64_t offset, std::string_view data) override {
    auto at = static_cast<off_t>(offset);
    while (!data.empty()) {
      const ssize_t count =
          pwrite(file.native().fd, data.data(), data.size(), at);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0) {
        return errno;
      }
      if (count == 0) {
        return EIO;
      }
      data.remove_prefix(static_cast<std::size_t>(count));
      at += count;
    }
    return 0;
  }

  int setLength(File& file, std::int64_t length) override {
    return ftruncate(file.native().fd, static_cast<off_t>(length)) == 0 ? 0
                                                                        : errno;
  }

  int sync(File& file) override {
    // EINVAL: a file that has nothing to sync.
    return fsync(file.native().fd) == 0 || errno == EINVAL ? 0 : errno;
  }

  std::int64_t fileSizeLimit() override {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
  }

  Result<bool> exchange(Directory& directory, File& a, File& b) override {
    const Result<bool> exchanged = posix_extras::exchange(
        directory.native().fd, a.native().name, b.native().name);
    if (exchanged.error == 0 && exchanged.value) {
      a.native().name.swap(b.native().name);
    }
    return exchanged;
  }

  int rename(Directory& directory, File& from, File& over) override {
    const int fd = directory.native().fd;
    if (renameat(fd, from.native().name.c_str(), fd,
                 over.native().name.c_str()) != 0) {
      return errno;
    }
    from.native().name = over.native().name;
    over.native().name.clear();
    return 0;
  }

  int reopen(Directory& directory, File& file,
             file_system::Access access) override {
    if (file.native().fd >= 0) {
      return 0;  // never let go of
    }
    const int fd =
        openat(directory.native().fd, file.native().name.c_str(),
               (access == file_system::Access::kReadWrite ? O_RDWR : O_WRONLY) |
                   O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      const int error = errno;
      if (fd >= 0) {
        ::close(fd);
      }
      return error;
    }
    file.native().fd = fd;
    file.native().identity = ::identityOf(st);
    return 0;
  }

  Result<Identity> identityUnder(const Directory& directory,
                                 const File& file) override {
    struct stat now = {};
    if (fstatat(directory.native().fd, file.native().name.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0) {
      return {errno, {}};
    }
    return {0, ::identityOf(now)};
  }

  int syncDirectory(Directory& directory) override {
    // A directory held by its path alone gives EBADF.
    return fsync(directory.native().fd) == 0 ? 0 : errno;
  }

  void startCleanup() override {
    cleanupHandlers_ = std::make_unique<ScopedSignalHandlers>();
    // The cleanup removes a file the save still needs: only a signal that
    // will end the program may run it.
    cleanupHandlers_->replaceFatal(onSignalDuringSave, SA_RESETHAND,
                                   Takeover::kOnlyAtDefault);
  }

  void endCleanup() override {
    armed = 0;
    cleanupHandlers_.reset();
  }

  void blockSignals() override {
    if (blockDepth_++ != 0) {
      return;
    }
    sigset_t fatal;
    sigemptyset(&fatal);
    forEachFatalSignal(
        [](int signal, void* set) {
          sigaddset(static_cast<sigset_t*>(set), signal);
        },
        &fatal);
    sigprocmask(SIG_BLOCK, &fatal, &beforeBlock_);
  }

  void unblockSignals() override {
    if (--blockDepth_ == 0) {
      sigprocmask(SIG_SETMASK, &beforeBlock_, nullptr);
    }
  }

  void arm(const Directory& directory, const File& file) override {
    armed = 0;
    const std::string& name = file.native().name;
    if (name.empty() || name.size() >= sizeof armedName) {
      return;
    }
    std::memcpy(armedName, name.c_str(), name.size() + 1);
    armedDirectory = directory.native().fd;
    armedFile = file.identity();
    armed = 1;
  }

  void disarm() override { armed = 0; }

  int removeArmed() override { return removeArmedFile(); }

  std::uint64_t temporaryNameSeed() override {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
           (static_cast<std::uint64_t>(getpid()) << 20U);
  }

  [[nodiscard]] std::string_view lineEnd() const override { return "\n"; }

 private:
  static bool giveMode(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) {
      return true;
    }
    // A file system without modes gives every file the same one.
    struct stat made = {};
    return notSupported(errno) && fstat(fd, &made) == 0 &&
           (made.st_mode & 07777) == mode;
  }

  std::unique_ptr<ScopedSignalHandlers> cleanupHandlers_;
  int blockDepth_ = 0;
  sigset_t beforeBlock_ = {};
};

}  // namespace

file_system::FileSystem& file_system::systemFileSystem() {
  static PosixFileSystem system;
  return system;
}
