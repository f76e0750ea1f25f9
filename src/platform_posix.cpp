#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "standard_streams.h"

namespace {

// Waits until `fd` is ready for `events`; used when the parent left a
// standard descriptor non-blocking. The flag stays as it is: the open file
// is shared with other processes.
void waitFor(int fd, short events) {
  struct pollfd ready = {fd, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void prepareProcess() {
  // A standard descriptor left closed would be the next one the system
  // hands out, and the record file could end up as standard output.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      static_cast<void>(
          open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    }
  }
  // Past a file-size limit, a write then fails with "File too large", and
  // the save can say so, instead of the signal killing the run mid-save.
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

namespace {

// One read, waiting first if `fd` is non-blocking and has nothing yet.
// -1 with errno set on failure, EINTR included.
ssize_t readWaiting(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(fd, buffer, size);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return count;
    }
    waitFor(fd, POLLIN);
  }
}

// All of `data`, waiting for room if `fd` is non-blocking. 0 or errno.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t count = write(fd, data, size);
    if (count > 0) {
      data += count;
      size -= static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(fd, POLLOUT);
    } else if (count < 0 && errno != EINTR) {
      return errno;
    } else if (count == 0) {
      return EIO;
    }
  }
  return 0;
}

}  // namespace

std::ptrdiff_t readStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = readWaiting(STDIN_FILENO, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

int writeStandardOutput(const char* data, std::size_t size) {
  return writeAll(STDOUT_FILENO, data, size);
}

void writeStandardError(std::string_view text) {
  static_cast<void>(writeAll(STDERR_FILENO, text.data(), text.size()));
}

bool isHelpOption(std::string_view argument) { return argument == "--help"; }

std::string_view whereTheManualIs() { return "man 6 tournamaster"; }

// The pause at a terminal: one key press, no echo, no Enter. The terminal
// is changed and put back in exactly one place each, and every way out,
// a signal included, goes through the putting back.
namespace {

constexpr char kPausePrompt[] = "Press any key to continue . . . ";

// The settings as found, saved before they are changed.
struct termios savedTerminal;
volatile std::sig_atomic_t terminalChanged = 0;

// Whether this process may set its terminal now. From the background of
// its controlling terminal it may not: the system would stop it, or, with
// the stop signal blocked inside a handler, let it change the settings
// under the shell that holds the terminal.
bool mayTouchTerminal() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

void restoreTerminal() {
  if (terminalChanged != 0 && mayTouchTerminal()) {
    // TCSAFLUSH: what is left of an escape sequence the key sent is not
    // the shell's next input.
    while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal) != 0 &&
           errno == EINTR) {
    }
    terminalChanged = 0;
  }
}

// One key, no echo. Returns false where the terminal cannot be set.
bool enterKeyPressMode() {
  if (terminalChanged == 0 && tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return false;
  }
  struct termios raw = savedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Marked before the change, so that a signal in between still restores.
  terminalChanged = 1;
  // TCSAFLUSH drops whatever was typed ahead, so only a key pressed after
  // the prompt ends the wait.
  while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    if (errno != EINTR) {
      terminalChanged = 0;
      return false;
    }
  }
  return true;
}

extern "C" void onFatalSignal(int signal) {
  restoreTerminal();
  // Installed with SA_RESETHAND: the signal, pending until the handler
  // returns, then takes its default action and ends the process by it.
  static_cast<void>(std::raise(signal));
}

void handleWith(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

extern "C" void onStopSignal(int signal) {
  const int savedErrno = errno;
  restoreTerminal();
  handleWith(signal, SIG_DFL, 0);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Stops here; returns once continued, and the wait sets the terminal up
  // again as the interrupted read returns.
  static_cast<void>(std::raise(signal));
  handleWith(signal, onStopSignal, 0);
  errno = savedErrno;
}

// Only there to interrupt the read, so that the wait sets the terminal up
// again after a stop that no handler saw (SIGSTOP).
extern "C" void onContinue(int /*signal*/) {}

// Every catchable signal whose default action ends the process.
template <typename F>
void forEachFatalSignal(F each) {
  for (const int signal :
       {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
        SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,  SIGIO}) {
    each(signal);
  }
#ifdef SIGSTKFLT
  each(SIGSTKFLT);
#endif
#if defined(SIGPWR) && SIGPWR != SIGIO
  each(SIGPWR);
#endif
#ifdef SIGEMT
  each(SIGEMT);
#endif
#if defined(SIGLOST) && SIGLOST != SIGPWR
  each(SIGLOST);
#endif
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    each(signal);
  }
#endif
}

// The handlers of the pause, for as long as the object lives. A signal the
// program was started with ignored stays ignored; only the handlers that
// were replaced are put back.
class PauseSignals {
 public:
  PauseSignals() {
    forEachFatalSignal(
        [this](int signal) { replace(signal, onFatalSignal, SA_RESETHAND); });
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
      replace(signal, onStopSignal, 0);
    }
    replace(SIGCONT, onContinue, 0);
  }

  ~PauseSignals() {
    restoreTerminal();
    for (int signal = 1; signal < NSIG; ++signal) {
      if (replaced_[signal]) {
        sigaction(signal, &previous_[signal], nullptr);
      }
    }
  }

  PauseSignals(const PauseSignals&) = delete;
  PauseSignals& operator=(const PauseSignals&) = delete;

 private:
  void replace(int signal, void (*handler)(int), int flags) {
    struct sigaction& previous = previous_[signal];
    if (sigaction(signal, nullptr, &previous) != 0 ||
        previous.sa_handler == SIG_IGN) {
      return;
    }
    struct sigaction action = {};
    action.sa_handler = handler;
    // No SA_RESTART: the wait must see the interruption.
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    replaced_[signal] = sigaction(signal, &action, nullptr) == 0;
  }

  struct sigaction previous_[NSIG] = {};
  bool replaced_[NSIG] = {};
};

// One byte straight from the terminal, past whatever the input buffer
// still holds of the last typed line. False if interrupted.
bool readKey() {
  char key = 0;
  return readWaiting(STDIN_FILENO, &key, 1) >= 0 || errno != EINTR;
}

void waitForKeyPress(std::ostream& out) {
  const PauseSignals signals;
  bool keyMode = enterKeyPressMode();
  out << kPausePrompt;
  out.flush();
  // Interrupted by a handled signal the program survives (it was stopped
  // and continued): the settings are made again before waiting again.
  while (!readKey()) {
    if (keyMode) {
      keyMode = enterKeyPressMode();
    }
  }
}

}  // namespace

void pauseBeforeExit(std::istream& in, std::ostream& out) {
  // No POSIX shell has a PAUSE command, and asking one to run it would run
  // whatever program of that name comes first on PATH; so wait here.
  if (&in == &standardInput() && isatty(STDIN_FILENO) != 0) {
    waitForKeyPress(out);
  } else {
    out << kPausePrompt;
    out.flush();
    // Through the stream, which turns a failed read into its end.
    in.get();
  }
  out << '\n';
}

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
