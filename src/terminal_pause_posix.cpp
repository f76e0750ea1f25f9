#include "terminal_pause.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "posix_signals.h"

// The pause at a terminal: one key press, no echo, no Enter. The terminal
// is changed and put back in exactly one place each, and every way out,
// a signal included, goes through the putting back.
namespace {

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
  if (!mayTouchTerminal()) {
    return false;
  }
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

extern "C" void onStopSignal(int signal) {
  const int savedErrno = errno;
  restoreTerminal();
  static_cast<void>(setHandler(signal, SIG_DFL, 0));
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Stops here; returns once continued, and the wait sets the terminal up
  // again as the interrupted wait returns.
  static_cast<void>(std::raise(signal));
  static_cast<void>(setHandler(signal, onStopSignal, 0));
  errno = savedErrno;
}

// Only there to interrupt the wait, so that it sets the terminal up again
// after a stop that no handler saw (SIGSTOP).
extern "C" void onContinue(int /*signal*/) {}

// The handlers of the pause, for as long as the object lives.
class PauseSignals {
 public:
  PauseSignals() {
    handlers_.replaceFatal(onFatalSignal, SA_RESETHAND);
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
      handlers_.replace(signal, onStopSignal, 0);
    }
    handlers_.replace(SIGCONT, onContinue, 0);
  }
  // The terminal is put back before the handlers that would put it back.
  ~PauseSignals() { restoreTerminal(); }

  PauseSignals(const PauseSignals&) = delete;
  PauseSignals& operator=(const PauseSignals&) = delete;

 private:
  ScopedSignalHandlers handlers_;
};

// The stop and continue signals, blocked for as long as the object lives
// but inside waitForKey(): one that comes while the terminal is set up
// waits for the wait, and interrupts it at once.
class StopsBlocked {
 public:
  StopsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
      sigaddset(&stops, signal);
    }
    sigprocmask(SIG_BLOCK, &stops, &waiting_);
  }
  ~StopsBlocked() { sigprocmask(SIG_SETMASK, &waiting_, nullptr); }
  StopsBlocked(const StopsBlocked&) = delete;
  StopsBlocked& operator=(const StopsBlocked&) = delete;

  // One byte straight from the terminal, past whatever the input buffer
  // still holds of the last typed line, waited for with the signals let
  // in: pselect() lets them in and out again in one step. False if a
  // signal interrupted the wait, or the byte is gone again.
  [[nodiscard]] bool waitForKey() const {
    char key = 0;
    if (!mayTouchTerminal()) {
      // In the background there is no terminal of its own to set up, and
      // it is the read, with SIGTTIN let in, that stops the job until it
      // is brought back.
      sigset_t blocked;
      sigprocmask(SIG_SETMASK, &waiting_, &blocked);
      const ssize_t count = read(STDIN_FILENO, &key, 1);
      const int error = errno;
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
      return count >= 0 ||
             (error != EINTR && error != EAGAIN && error != EWOULDBLOCK);
    }
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    if (pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr,
                &waiting_) < 0) {
      return errno != EINTR;
    }
    // The descriptor may be non-blocking, and another reader quicker.
    return read(STDIN_FILENO, &key, 1) >= 0 ||
           (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  sigset_t waiting_;
};

void waitForKeyPress(std::ostream& out, std::string_view prompt) {
  const PauseSignals signals;
  const StopsBlocked stops;
  static_cast<void>(enterKeyPressMode());
  out << prompt;
  out.flush();
  // Interrupted by a handled signal the program survives (it was stopped
  // and continued): every continue asks again whether the terminal is
  // this job's, so a job continued in the background and brought back
  // waits for its one key again.
  while (!stops.waitForKey()) {
    static_cast<void>(enterKeyPressMode());
  }
}

}  // namespace

bool pausesAtTerminal(bool fromStandardInput) {
  // From the background the terminal is the foreground job's: its input is
  // read as any other, and a read the system refuses is its end.
  return fromStandardInput && isatty(STDIN_FILENO) != 0 &&
         tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void pauseAtTerminal(std::ostream& out, std::string_view prompt) {
  waitForKeyPress(out, prompt);
  out << '\n';
}
