#ifndef TOURNAMASTER_TEST_SUPPORT_H_
#define TOURNAMASTER_TEST_SUPPORT_H_

// For tests only: what a test needs of the system beyond the program's
// own verbs, one file per system (test_support_posix.cpp,
// test_support_win32.cpp).

#include <memory>
#include <string>
#include <vector>

// Ends the program at once, as SIGKILL does: no handler, no destructor,
// whatever it holds left as it is.
[[noreturn]] void endAsKilled();
// Sends the program a signal that ends it, which its handlers see first;
// false where a program cannot send itself one.
bool canSendAnInterrupt();
bool interrupt();

// Why a replace by rename cannot be had here, or nullptr: Wine refuses a
// rename over a file that any handle holds, the save's own included, where
// Windows lets every handle that shares deletion stay.
const char* whyNoReplaceByRename();

// How a child ended.
struct ChildEnd {
  bool killed = false;       // by endAsKilled()
  bool interrupted = false;  // by interrupt()'s signal
  int status = -1;           // its exit status otherwise
};
// Runs childMain(arguments) in a process of its own: forked where the
// system forks, else the test's program started again with "--child" and
// the arguments, for its main() to hand to childMain().
ChildEnd runInChild(const std::vector<std::string>& arguments);
int childMain(const std::vector<std::string>& arguments);

// Holds the file open as a viewer does, sharing reading and writing but
// not its removal, until the object goes; nullptr where the system lets
// nothing hold a file where it is.
struct HeldOpen {
  virtual ~HeldOpen() = default;
};
std::unique_ptr<HeldOpen> holdOpen(const std::string& path);

#endif  // TOURNAMASTER_TEST_SUPPORT_H_
