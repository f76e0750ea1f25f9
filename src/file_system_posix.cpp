// The save's verbs on POSIX. What only Linux has comes from
// file_system_linux.cpp, or its portable stand-in, through
// file_system_posix.h.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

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

  Identity identity;
  // Where it was found, for a system that cannot hold a file only to look
  // at it (no O_PATH), or reopen one so (no /proc): it is opened there
  // again, and must still be the file found.
  HoldsDescriptor foundIn{-1};
  std::string foundAs;
  struct stat found = {};
};

struct Directory::Native : HoldsDescriptor {
  Native() : HoldsDescriptor(-1) {}
};

void File::Close::operator()(Native* native) const { delete native; }
void Directory::Close::operator()(Native* native) const { delete native; }
Identity File::identity() const {
  return native_ ? native_->identity : Identity{};
}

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

int flagsFor(file_system::Access access) {
  return (access == file_system::Access::kReadWrite ? O_RDWR : O_WRONLY) |
         O_NOCTTY | O_CLOEXEC;
}

// A file, with who it is; or errno, with nothing left open.
Result<File> fileFor(int fd) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {error, File()};
  }
  auto native = std::make_unique<File::Native>();
  native->fd = fd;
  native->identity = identityOf(st);
  return {0, File(native.release())};
}

// A directory by its path: to list and sync it, or, for a user who may
// search it but not list it, by its path alone.
Result<Directory> directoryAt(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = posix_extras::openDirectoryPath(path);
  }
  if (fd < 0) {
    return {errno, Directory()};
  }
  auto native = std::make_unique<Directory::Native>();
  native->fd = fd;
  return {0, Directory(native.release())};
}

// ---- The files a signal, or the save, removes: at most a record made
// for a new name, and a temporary file.

struct Armed {
  volatile std::sig_atomic_t on = 0;
  int directory = -1;  // a duplicate of the save's, closed on disarming
  Identity file;
  char part[256] = {};  // a name in a directory: at most NAME_MAX bytes
};
Armed armed[2];

// The one removal, for the signal handler and the save alike: the entry,
// while it still holds the file. Async-signal-safe. A name that no longer
// holds the file leaves nothing of it to remove.
int removeEntry(int directory, const char* part, const Identity& file) {
  struct stat now = {};
  if (fstatat(directory, part, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (identityOf(now) != file || unlinkat(directory, part, 0) == 0) {
    return 0;
  }
  return errno;
}

extern "C" void onSignalDuringSave(int signal) {
  for (Armed& each : armed) {
    if (each.on != 0) {
      static_cast<void>(removeEntry(each.directory, each.part, each.file));
    }
  }
  // Installed with SA_RESETHAND: the signal, pending until the handler
  // returns, then takes its default action and ends the process by it.
  static_cast<void>(std::raise(signal));
}

class PosixFileSystem final : public file_system::FileSystem {
 public:
  Result<Directory> openDirectory(const std::string& name,
                                  std::string& part) override {
    part = name.substr(name.rfind('/') + 1);  // npos + 1: the whole name
    if (part.empty()) {
      part = ".";  // the name is the directory's own
    }
    return directoryAt(posix_extras::directoryOf(name).c_str());
  }

  Result<File> look(Directory& directory, const std::string& part) override {
    const int in = directory.native().fd;
    const int held = posix_extras::hold(in, part.c_str());
    if (held < 0 && errno != ENOTSUP) {
      return {errno, File()};
    }
    auto native = std::make_unique<File::Native>();
    native->fd = held;
    // Where the system holds no file only to look at it, it is looked at
    // by its name: what is opened later must still be it.
    const int looked = held >= 0 ? fstat(held, &native->found)
                                 : fstatat(in, part.c_str(), &native->found, 0);
    if (looked != 0) {
      return {errno, File()};
    }
    native->identity = identityOf(native->found);
    File file(native.release());
    file.native().foundAs = part;
    file.native().foundIn.fd = fcntl(in, F_DUPFD_CLOEXEC, 0);
    if (file.native().foundIn.fd < 0) {
      return {errno, File()};
    }
    return {0, std::move(file)};
  }

  Result<file_system::Status> status(const File& file) override {
    const File::Native& native = file.native();
    struct stat st = native.found;
    if (native.fd >= 0 && fstat(native.fd, &st) != 0) {
      return {errno, {}};
    }
    file_system::Status status;
    status.kind = S_ISREG(st.st_mode)   ? file_system::Kind::kRegular
                  : S_ISDIR(st.st_mode) ? file_system::Kind::kDirectory
                                        : file_system::Kind::kOther;
    status.keepsNothing =
        native.fd >= 0 && posix_extras::keepsNothing(native.fd);
    status.size = static_cast<std::int64_t>(st.st_size);
    status.named = st.st_nlink > 0;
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

  int reopen(File& file, file_system::Access access) override {
    File::Native& native = file.native();
    if (native.fd >= 0 && posix_extras::refusedInStickyDirectory(
                              native.foundIn.fd, native.foundAs.c_str(),
                              native.fd, native.found)) {
      return EACCES;
    }
    // O_NONBLOCK: a lease being broken refuses the open rather than wait in
    // it, and a FIFO put under the name meanwhile does not hang the save.
    const int flags = flagsFor(access) | O_NONBLOCK;
    int fd = reopenOnce(native, flags);
    // A lease is broken for the first open that meets it; later ones are
    // refused until its holder lets go, or the kernel takes it away after
    // lease-break-time (45 s). A holder that lets go does so at once; one
    // that does not, or takes it again, refuses the save after a second.
    constexpr int kTries = 100;
    for (int tried = 1; fd < 0 && errno == EAGAIN && tried < kTries; ++tried) {
      constexpr long kTenMilliseconds = 10'000'000;
      const struct timespec pause = {0, kTenMilliseconds};
      nanosleep(&pause, nullptr);
      fd = reopenOnce(native, flags);
    }
    if (fd < 0) {
      return errno;
    }
    struct stat st = {};
    const int looked = fstat(fd, &st) == 0 ? 0 : errno;
    if (looked != 0 || ::identityOf(st) != native.identity) {
      ::close(fd);
      // EAGAIN: what the name leads to now is not what was looked at.
      return looked != 0 ? looked : EAGAIN;
    }
    if (native.fd >= 0) {
      ::close(native.fd);
    }
    native.fd = fd;
    return 0;
  }

  int lock(File& file) override {
    while (flock(file.native().fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return EAGAIN;  // another holds it, in the interface's word
      }
      if (errno != EINTR) {
        return errno;
      }
    }
    return 0;
  }

  Result<File> create(Directory& directory, const std::string& part) override {
    // Read too: another program that writes into it first makes it a record
    // written in place, whose old bytes are then kept.
    return makeArmed(directory, part, O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
  }

  Result<File> createThroughLink(Directory& directory, const std::string& part,
                                 file_system::Access access) override {
    const int fd = openat(directory.native().fd, part.c_str(),
                          flagsFor(access) | O_CREAT | O_NONBLOCK, 0666);
    return fd < 0 ? Result<File>{errno, File()} : fileFor(fd);
  }

  Result<File> createTemporary(Directory& directory,
                               const std::string& part) override {
    return makeArmed(directory, part,
                     O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  }

  int remove(Directory& directory, const std::string& part,
             File& file) override {
    blockSignals();
    const int error =
        removeEntry(directory.native().fd, part.c_str(), file.identity());
    if (error == 0) {
      release(file);
    }
    unblockSignals();
    return error;
  }

  void release(File& file) override {
    blockSignals();
    for (Armed& each : armed) {
      if (each.on != 0 && each.file == file.identity()) {
        each.on = 0;
        ::close(each.directory);
        each.directory = -1;
      }
    }
    if (std::none_of(std::begin(armed), std::end(armed),
                     [](const Armed& each) { return each.on != 0; })) {
      handlers_.reset();
    }
    unblockSignals();
  }

  Result<Identity> entryIdentity(const Directory& directory,
                                 const std::string& part) override {
    struct stat now = {};
    if (fstatat(directory.native().fd, part.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0) {
      return {errno, {}};
    }
    return {0, ::identityOf(now)};
  }

  Result<Identity> nameIdentity(const std::string& name) override {
    struct stat st = {};
    if (stat(name.c_str(), &st) != 0) {
      return {errno, {}};
    }
    return {0, ::identityOf(st)};
  }

  Result<Directory> locate(const File& file, const Directory& foundIn,
                           std::string& part) override {
    // Found by its own name, it is in the directory it was found in.
    const Result<Identity> own = entryIdentity(foundIn, part);
    if (own.error == 0 && own.value == file.identity()) {
      const int fd = fcntl(foundIn.native().fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        return {errno, Directory()};
      }
      auto native = std::make_unique<Directory::Native>();
      native->fd = fd;
      return {0, Directory(native.release())};
    }
    const Result<std::string> path = posix_extras::pathOf(file.native().fd);
    const std::size_t slash = path.value.rfind('/');
    if (path.error != 0 || slash == std::string::npos) {
      return {path.error != 0 ? path.error : ENOENT, Directory()};
    }
    Result<Directory> directory =
        directoryAt(posix_extras::directoryOf(path.value).c_str());
    if (directory.error != 0) {
      return directory;
    }
    // The path is where the file was; only an entry that is still it
    // makes the directory its own.
    const std::string name = path.value.substr(slash + 1);
    const Result<Identity> entry = entryIdentity(directory.value, name);
    if (entry.error != 0 || entry.value != file.identity()) {
      return {entry.error != 0 ? entry.error : ENOENT, Directory()};
    }
    part = name;
    return directory;
  }

  Result<bool> isAppendOnlyOrImmutable(const Directory& directory) override {
    struct stat found = {};
    if (fstat(directory.native().fd, &found) != 0) {
      return {errno, true};
    }
    return posix_extras::isAppendOnlyOrImmutable(directory.native().fd, found);
  }

  bool give(file_system::Protection what, const File& from, File& to) override {
    using file_system::Protection;
    const int fd = to.native().fd;
    struct stat old = {};
    struct stat made = {};
    switch (what) {
      case Protection::kOwner:
        // Asked only for a change: a file system without owners has no
        // chown at all.
        return fstat(from.native().fd, &old) == 0 && fstat(fd, &made) == 0 &&
               ((old.st_uid == made.st_uid && old.st_gid == made.st_gid) ||
                fchown(fd, old.st_uid, old.st_gid) == 0);
      case Protection::kPermissions:
        return fstat(from.native().fd, &old) == 0 &&
               giveMode(fd, old.st_mode & 07777);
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

  Result<bool> exchange(Directory& directory, const std::string& a,
                        const std::string& b) override {
    return posix_extras::exchange(directory.native().fd, a, b);
  }

  int rename(Directory& directory, File& /*from*/, const std::string& fromPart,
             const std::string& toPart) override {
    const int fd = directory.native().fd;
    return renameat(fd, fromPart.c_str(), fd, toPart.c_str()) == 0 ? 0 : errno;
  }

  int syncDirectory(Directory& directory) override {
    // A directory held by its path alone gives EBADF.
    return fsync(directory.native().fd) == 0 ? 0 : errno;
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

  std::uint64_t temporaryNameSeed() override {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
           (static_cast<std::uint64_t>(getpid()) << 20U);
  }

  [[nodiscard]] std::string_view lineEnd() const override { return "\n"; }

 private:
  // A file only this open makes, armed before a signal can end the program.
  Result<File> makeArmed(const Directory& directory, const std::string& part,
                         int flags, mode_t mode) {
    blockSignals();
    Armed* slot = std::find_if(std::begin(armed), std::end(armed),
                               [](const Armed& each) { return each.on == 0; });
    const int in = directory.native().fd;
    Result<File> file;
    if (slot == std::end(armed) || part.size() >= sizeof slot->part) {
      file.error = ENAMETOOLONG;
    } else if (slot->directory = fcntl(in, F_DUPFD_CLOEXEC, 0);
               slot->directory < 0) {
      // The handler's own way to the file, taken first: a file made that
      // could not be armed would outlive a signal.
      file.error = errno;
    } else {
      const int fd = openat(in, part.c_str(), flags | O_CREAT | O_EXCL, mode);
      file = fd < 0 ? Result<File>{errno, File()} : fileFor(fd);
      if (fd >= 0 && file.error != 0) {
        unlinkat(in, part.c_str(), 0);  // made by this open alone
      }
      if (file.error != 0) {
        ::close(slot->directory);
        slot->directory = -1;
      }
    }
    if (file.error == 0) {
      // The cleanup removes a file the save still needs: only a signal
      // that will end the program may run it.
      if (!handlers_) {
        handlers_ = std::make_unique<ScopedSignalHandlers>();
        handlers_->replaceFatal(onSignalDuringSave, SA_RESETHAND,
                                Takeover::kOnlyAtDefault);
      }
      slot->file = file.value.identity();
      std::memcpy(slot->part, part.c_str(), part.size() + 1);
      slot->on = 1;
    }
    unblockSignals();
    return file;
  }

  static bool giveMode(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) {
      return true;
    }
    // A file system without modes gives every file the same one.
    struct stat made = {};
    return notSupported(errno) && fstat(fd, &made) == 0 &&
           (made.st_mode & 07777) == mode;
  }

  // The file `native` holds, opened with `flags`: through what holds it
  // where the system can, else where it was found, where it must still be.
  static int reopenOnce(const File::Native& native, int flags) {
    if (native.fd >= 0) {
      const int fd = posix_extras::reopen(native.fd, flags);
      if (fd >= 0 || errno != ENOTSUP) {
        return fd;
      }
    }
    return openat(native.foundIn.fd, native.foundAs.c_str(), flags);
  }

  std::unique_ptr<ScopedSignalHandlers> handlers_;
  int blockDepth_ = 0;
  sigset_t beforeBlock_ = {};
};

}  // namespace

file_system::FileSystem& file_system::systemFileSystem() {
  static PosixFileSystem system;
  return system;
}
