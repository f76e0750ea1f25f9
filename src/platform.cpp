#include "platform.h"

#include <cstdlib>
#include <iostream>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <iterator>

#include <termios.h>
#include <unistd.h>
#endif

void prepareStandardStreams() {
  // Unsynchronised standard input keeps a buffer of its own, which is what
  // lets the console layer see whether a read would wait; untied, it leaves
  // the decision to flush to that layer.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
}

#ifdef _WIN32

void pauseBeforeExit(std::istream& /*in*/, std::ostream& out) {
  out.flush();
  // The interpreter prints its own prompt and reads the key itself.
  static_cast<void>(std::system("PAUSE"));
}

#else

namespace {

constexpr char kPausePrompt[] = "Press any key to continue . . . ";

// Saved before the terminal is changed, so that every way out, a signal
// included, can put it back exactly as it was.
struct termios savedTerminal;
volatile std::sig_atomic_t terminalChanged = 0;

const int kFatalSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void restoreTerminal() {
  if (terminalChanged != 0) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    terminalChanged = 0;
  }
}

extern "C" void restoreAndDie(int signal) {
  restoreTerminal();
  // The handler was installed with SA_RESETHAND, so this delivers the
  // default action as soon as the handler returns.
  static_cast<void>(std::raise(signal));
}

// Single-key input without echo for as long as the object lives. Ctrl-C and
// the other terminal signals still work, and restore the terminal first.
class KeyPressMode {
 public:
  KeyPressMode() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
      return;
    }
    struct sigaction onSignal = {};
    onSignal.sa_handler = restoreAndDie;
    onSignal.sa_flags = SA_RESETHAND;
    sigemptyset(&onSignal.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], &onSignal, &previous_[i]);
    }

    struct termios raw = savedTerminal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminalChanged = 1;
    // TCSAFLUSH drops whatever was typed ahead, so only a key pressed after
    // the prompt appears ends the wait.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      terminalChanged = 0;
    }
  }

  ~KeyPressMode() {
    restoreTerminal();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
  }

  KeyPressMode(const KeyPressMode&) = delete;
  KeyPressMode& operator=(const KeyPressMode&) = delete;

 private:
  struct sigaction previous_[std::size(kFatalSignals)] = {};
};

void waitForKeyPress(std::ostream& out) {
  const KeyPressMode mode;
  out << kPausePrompt;
  out.flush();
  char key = 0;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void pauseBeforeExit(std::istream& in, std::ostream& out) {
  // No POSIX shell has a PAUSE command, and asking one to run it would run
  // whatever program of that name comes first on PATH; so wait here.
  if (in.rdbuf() == std::cin.rdbuf() && isatty(STDIN_FILENO) != 0) {
    waitForKeyPress(out);
  } else {
    out << kPausePrompt;
    out.flush();
    // Through the stream, which turns a failed read into its end.
    in.get();
  }
  out << '\n';
}

#endif
