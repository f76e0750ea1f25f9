#include "console.h"

#include <climits>
#include <ios>
#include <streambuf>

#include "standard_streams.h"
#include "terminal_pause.h"
#include "text_limits.h"

namespace {

constexpr int kEnd = std::char_traits<char>::eof();

// The characters the stream extractors skip in the "C" locale.
bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

Console::Console(std::istream& in, std::ostream& out)
    : in_(in),
      input_(in.rdbuf()),
      out_(out),
      said_(std::make_unique<char[]>(kOutputSize)),
      next_(said_.get()),
      end_(said_.get() + kOutputSize) {}

Console::~Console() { handOn(); }

void Console::handOn(const char* data, std::size_t size) {
  std::streambuf* output = out_.rdbuf();
  output->sputn(said_.get(), next_ - said_.get());
  next_ = said_.get();
  if (size != 0) {
    output->sputn(data, static_cast<std::streamsize>(size));
  }
}

void Console::showWhatWasSaid() {
  handOn();
  out_.flush();
}

int Console::refill() {
  try {
    // Only a read that has to go to the system may wait for the user, so
    // that is the only moment the prompt has to be pushed out.
    showWhatWasSaid();
    return input_->sgetc();
  } catch (const std::ios_base::failure&) {
    // A stream buffer that reports a failed read by throwing (the standard
    // input's own never does) has, to the dialogue, no more input.
    return kEnd;
  }
}

int Console::get() {
  const int c = peek();
  if (c != kEnd) {
    input_->sbumpc();
  }
  return c;
}

void Console::skipBlanks() {
  for (;;) {
    const int c = peek();
    if (c == kEnd) {
      throw InputEnded{};
    }
    if (!isBlank(c)) {
      return;
    }
    input_->sbumpc();
  }
}

void Console::discardRestOfLine() {
  for (int c = get(); c != kEnd && c != '\n'; c = get()) {
  }
}

std::string Console::readLine() {
  int c = get();
  if (c == kEnd) {
    throw InputEnded{};
  }
  std::string line;
  std::size_t length = 0;  // of the whole line, kept or not
  while (c != kEnd && c != '\n') {
    if (length < kLongestKeptText) {
      line.push_back(static_cast<char>(c));
    }
    ++length;
    c = get();
  }
  // Only a CR that really came straight before the LF is the line end's.
  if (c == '\n' && length <= kLongestKeptText && !line.empty() &&
      line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

char Console::readAnswer() {
  skipBlanks();
  return static_cast<char>(get());
}

int Console::readNumber() {
  for (;;) {
    skipBlanks();
    int c = peek();
    const bool negative = c == '-';
    if (c == '-' || c == '+') {
      get();
      c = peek();
    }
    // The magnitude of INT_MIN is one more than INT_MAX; anything beyond it
    // is already out of range, so accumulation can stop growing there.
    const long long limit = negative ? -static_cast<long long>(INT_MIN)
                                     : static_cast<long long>(INT_MAX);
    long long magnitude = 0;
    bool anyDigit = false;
    while (isDigit(c)) {
      anyDigit = true;
      if (magnitude <= limit) {
        magnitude = magnitude * 10 + (c - '0');
      }
      get();
      c = peek();
    }
    if (anyDigit && magnitude <= limit) {
      return static_cast<int>(negative ? -magnitude : magnitude);
    }
    if (c == kEnd) {
      throw InputEnded{};
    }
    discardRestOfLine();
    say("Tournamaster: Please enter a whole number: ");
  }
}

std::string Console::readWord() {
  skipBlanks();
  std::string word;
  for (int c = peek(); c != kEnd && !isBlank(c); c = peek()) {
    if (word.size() < kLongestKeptText) {
      word.push_back(static_cast<char>(c));
    }
    input_->sbumpc();
  }
  return word;
}

void Console::pause() {
  // Off a terminal the key may already be in the input buffer, read ahead
  // with the last answer, where no other reader of the input would find
  // it: the program takes it itself, with the prompt the Windows
  // interpreter's PAUSE shows, byte for byte.
  constexpr std::string_view kPausePrompt = "Press any key to continue . . . ";
  showWhatWasSaid();
  if (pausesAtTerminal(&in_ == &standardInput())) {
    pauseAtTerminal(out_, kPausePrompt);
  } else {
    say(kPausePrompt);
    showWhatWasSaid();
    // Through the stream, which turns a failed read into its end.
    in_.get();
    say("\n");
  }
  showWhatWasSaid();
}

bool isYes(char answer) { return answer == 'Y' || answer == 'y'; }

void askYesNo(Console& console, char& answer) {
  answer = console.readAnswer();
  while (answer != 'Y' && answer != 'y' && answer != 'N' && answer != 'n') {
    console.say("Tournamaster: Please enter Y or N: ");
    answer = console.readAnswer();
  }
  console.say("\n");
}
