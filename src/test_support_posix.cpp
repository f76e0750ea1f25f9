/*
 * Ends, signals and forks real processes, so that a test can run childMain() in a child and read
 * from its wait status how it ended.
 */
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

void endAsKilled() {
  static_cast<void>(std::raise(SIGKILL));
  _exit(137);
}

bool canSendAnInterrupt() { return true; }

bool interrupt() { return std::raise(SIGTERM) == 0; }

const char* whyNoReplaceByRename() { return nullptr; }

ChildEnd runInChild(const std::vector<std::string>& arguments) {
  ChildEnd end;
  const pid_t child = fork();
  if (child == 0) {
    // _exit() skips the exit handlers and the stdio flush, which would write out buffers copied
    // from the parent a second time.
    _exit(childMain(arguments));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return end;
  }
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.interrupted = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

std::unique_ptr<HeldOpen> holdOpen(const std::string& /*path*/) {
  return nullptr;  // a rename here replaces a file whoever holds it
}
