#ifndef TOURNAMASTER_POSIX_SIGNALS_H_
#define TOURNAMASTER_POSIX_SIGNALS_H_

// Handlers that clean up before a signal ends the process: the terminal's
// settings at the pause, the new file of a save.

#include <csignal>

// Sets the handler of `signal` (a function, SIG_DFL or SIG_IGN), without
// SA_RESTART, so that a wait sees the interruption. False if the system
// refused.
bool setHandler(int signal, void (*handler)(int), int flags);

// Calls `each` with every catchable signal whose default action ends the
// process. SIGXFSZ is not among them: prepareProcess() ignores it.
void forEachFatalSignal(void (*each)(int signal, void* context), void* context);

// Which handlers a replace() may take over. A signal that is ignored stays
// ignored either way.
enum class Takeover {
  kUnlessIgnored,
  // Only a signal that would end the process as things stand: one that
  // another part of the process handles may return, and what was going on
  // must then go on.
  kOnlyAtDefault,
};

// Handlers replaced for as long as the object lives; only the handlers that
// were replaced are put back.
class ScopedSignalHandlers {
 public:
  ScopedSignalHandlers() = default;
  ~ScopedSignalHandlers();
  ScopedSignalHandlers(const ScopedSignalHandlers&) = delete;
  ScopedSignalHandlers& operator=(const ScopedSignalHandlers&) = delete;

  // Without SA_RESTART, so that a wait sees the interruption.
  void replace(int signal, void (*handler)(int), int flags,
               Takeover takeover = Takeover::kUnlessIgnored);
  // replace() for every signal of forEachFatalSignal().
  void replaceFatal(void (*handler)(int), int flags,
                    Takeover takeover = Takeover::kUnlessIgnored);

 private:
  struct sigaction previous_[NSIG] = {};
  bool replaced_[NSIG] = {};
};

#endif  // TOURNAMASTER_POSIX_SIGNALS_H_
