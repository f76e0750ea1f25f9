#ifndef TOURNAMASTER_CONSOLE_H_
#define TOURNAMASTER_CONSOLE_H_

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

// Thrown by a read that cannot be satisfied because the input has ended (or
// can no longer be read). The dialogue answers it by closing at once.
struct InputEnded {};

// The one place that talks to the user's streams: it writes the host's
// text, reads the four kinds of answer, and flushes the output exactly when
// a read is about to wait, so a prompt is on screen before the user is
// expected to answer it, and scripted input costs no flush per read.
class Console {
 public:
  Console(std::istream& in, std::ostream& out);

  void say(std::string_view text);

  // Everything up to the next line end, at most its first 64 KiB; a CR
  // before the LF is dropped.
  std::string readLine();
  // The first character that is not a blank.
  char readAnswer();
  // A decimal int. Text that is not one is thrown away up to the line end
  // and the user is asked again, so a typo cannot end the registration.
  int readNumber();
  // The characters up to the next blank, at most the first 64 KiB.
  std::string readWord();

  // The close's wait for a key press.
  void pause();

 private:
  int peek();
  int get();
  void skipBlanks();
  void discardRestOfLine();

  std::istream& in_;
  std::ostream& out_;
};

// 'Y' and 'y' are yes; every other character, 'N' and 'n' included, is not.
bool isYes(char answer);

// Reads `answer` until it is one of Y, y, N, n, then ends the line. The
// caller has already asked the question.
void askYesNo(Console& console, char& answer);

#endif  // TOURNAMASTER_CONSOLE_H_
