/*
 * Swaps signal handlers in for an object's lifetime and puts the earlier ones back. replaceFatal()
 * sends the signals listed by forEachFatalSignal() through replace(), which saves the old action
 * and flags the signal's slot once the new handler is in. The destructor goes by those flags, so a
 * signal that was skipped or refused keeps whatever action it has.
 */
#include "posix_signals.h"

#include <initializer_list>

void forEachFatalSignal(void (*each)(int signal, void* context),
                        void* context) {
  for (const int signal :
       {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE,
        SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,
        SIGVTALRM, SIGPROF, SIGSYS, SIGIO}) {
    each(signal, context);
  }
#ifdef SIGSTKFLT
  // Platforms differ in which of the following signals exist. The comparisons keep a name that is
  // an alias of another from being visited twice.
  each(SIGSTKFLT, context);
#endif
#if defined(SIGPWR) && SIGPWR != SIGIO
  each(SIGPWR, context);
#endif
#ifdef SIGEMT
  each(SIGEMT, context);
#endif
#if defined(SIGLOST) && SIGLOST != SIGPWR
  each(SIGLOST, context);
#endif
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    each(signal, context);
  }
#endif
}

bool setHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

void ScopedSignalHandlers::replace(int signal, void (*handler)(int), int flags,
                                   Takeover takeover) {
  struct sigaction& previous = previous_[signal];
  // The flag is tested first: a second call for the same signal must not overwrite the saved
  // action with the handler installed here. `signal` indexes both arrays unchecked, so it has to
  // be below NSIG.
  if (replaced_[signal] || sigaction(signal, nullptr, &previous) != 0) {
    return;
  }
  // sa_handler shares its storage with sa_sigaction: anything but the two
  // constants is a handler of someone else's.
  if (previous.sa_handler == SIG_IGN || (takeover == Takeover::kOnlyAtDefault &&
                                         previous.sa_handler != SIG_DFL)) {
    return;
  }
  replaced_[signal] = setHandler(signal, handler, flags);
}

void ScopedSignalHandlers::replaceFatal(void (*handler)(int), int flags,
                                        Takeover takeover) {
  // A lambda converts to a plain function pointer only without captures, so the arguments travel
  // through `context`.
  struct Arguments {
    ScopedSignalHandlers* self;
    void (*handler)(int);
    int flags;
    Takeover takeover;
  } arguments = {this, handler, flags, takeover};
  forEachFatalSignal(
      [](int signal, void* context) {
        const auto* a = static_cast<Arguments*>(context);
        a->self->replace(signal, a->handler, a->flags, a->takeover);
      },
      &arguments);
}

ScopedSignalHandlers::~ScopedSignalHandlers() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (replaced_[signal]) {
      sigaction(signal, &previous_[signal], nullptr);
    }
  }
}
