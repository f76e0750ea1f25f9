#ifndef TOURNAMASTER_CONSOLE_H_
#define TOURNAMASTER_CONSOLE_H_

#include <charconv>
#include <cstddef>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// Thrown by a read that cannot be satisfied because the input has ended.
// The dialogue answers it by closing at once.
struct InputEnded {};

// The dialogue's side of the conversation: it writes the host's text,
// reads the four kinds of answer, and flushes the output exactly when a
// read is about to wait, so a prompt is on screen before the user is
// expected to answer it, and scripted input costs no flush per read. The
// close's pause goes through it too; at a terminal the pause itself then
// reads the key.
class Console {
  // Declared ahead of say(), whose type depends on them. Only what is
  // declared here can be said.
  // Private like the rest: say() is the only way in.
  template <typename T>
  void put(const T&) = delete;  // NOLINT(modernize-use-equals-delete)
  template <std::size_t N>
  void put(const char (&text)[N]) {
    append(text, N - 1);
  }
  void put(const std::string& text) { append(text.data(), text.size()); }
  void put(std::string_view text) { append(text.data(), text.size()); }
  void put(int number) {
    constexpr std::size_t kDigits = std::numeric_limits<int>::digits10 + 2;
    if (static_cast<std::size_t>(end_ - next_) < kDigits) {
      handOn();
    }
    next_ = std::to_chars(next_, end_, number).ptr;
  }

 public:
  Console(std::istream& in, std::ostream& out);
  // Hands on whatever was said and not yet passed to the output stream.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes the pieces in order, text as it stands and ints in plain
  // decimal, each straight into the console's output buffer: no host line
  // is built as a string first, and a literal's bytes are a copy of known
  // size. A piece of any other type (a char, a long) does not compile,
  // rather than be printed as a number or cut to an int.
  template <typename... Pieces>
  auto say(const Pieces&... pieces) -> decltype((put(pieces), ...), void()) {
    (put(pieces), ...);
  }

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
  void append(const char* data, std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - next_)) {
      handOn();
      if (size > kOutputSize) {
        handOn(data, size);
        return;
      }
    }
    std::memcpy(next_, data, size);
    next_ += size;
  }
  // Passes what was said on to the output stream (and `data` after it).
  void handOn(const char* data = nullptr, std::size_t size = 0);
  // Hands on what was said and flushes the output stream: on screen.
  void showWhatWasSaid();
  // The next character, left in the input; kEnd at its end.
  int peek() {
    if (input_->in_avail() > 0) {
      return input_->sgetc();
    }
    return refill();
  }
  int refill();
  int get();
  void skipBlanks();
  void discardRestOfLine();

  std::istream& in_;
  std::streambuf* input_;
  std::ostream& out_;
  // What was said since the last hand-on: one copy per 64 KiB, not one
  // virtual call per piece.
  static constexpr std::size_t kOutputSize = std::size_t{64} * 1024;
  std::unique_ptr<char[]> said_;
  char* next_;
  char* end_;
};

// 'Y' and 'y' are yes; every other character, 'N' and 'n' included, is not.
bool isYes(char answer);

// Reads `answer` until it is one of Y, y, N, n, then ends the line. The
// caller has already asked the question.
void askYesNo(Console& console, char& answer);

#endif  // TOURNAMASTER_CONSOLE_H_
