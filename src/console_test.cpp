#include "console.h"

#include <functional>
#include <ios>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Read {
  std::string value;
  std::string said;  // what the console wrote while reading
  std::string rest;  // the input left for the next read
  bool ended = false;
};

Read run(const std::string& input,
         const std::function<std::string(Console&)>& read) {
  std::istringstream in(input);
  std::ostringstream out;
  Read result;
  {
    // What the console said reaches the stream by the time it goes.
    Console console(in, out);
    try {
      result.value = read(console);
    } catch (const InputEnded&) {
      result.ended = true;
    }
  }
  result.said = out.str();
  result.rest.assign(std::istreambuf_iterator<char>(in), {});
  return result;
}

struct Case {
  std::string input;
  std::string value;
  std::string said;
  std::string rest;
  bool ended;
};

void check(const Case& c, const std::function<std::string(Console&)>& read) {
  SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
  const Read result = run(c.input, read);
  EXPECT_EQ(result.ended, c.ended);
  if (!c.ended) {
    EXPECT_EQ(result.value, c.value);
  }
  EXPECT_EQ(result.said, c.said);
  EXPECT_EQ(result.rest, c.rest);
}

constexpr char kWholeNumber[] = "Tournamaster: Please enter a whole number: ";
constexpr char kYesOrNo[] = "Tournamaster: Please enter Y or N: ";

TEST(ConsoleReadLine, TakesTheLineAsTyped) {
  const Case cases[] = {
      {"Rook\nnext", "Rook", "", "next", false},
      {"  Iron Maw  \n", "  Iron Maw  ", "", "", false},
      {"\n\nRook\n", "", "", "\nRook\n", false},
      {"Rook\r\nnext", "Rook", "", "next", false},
      {"a\rb\r\r\n", "a\rb\r", "", "", false},
      {"Rook", "Rook", "", "", false},
      {"", "", "", "", true},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) { return console.readLine(); });
  }
}

TEST(ConsoleReadLine, KeepsAtMostItsFirst64KiB) {
  const std::size_t limit = std::size_t{64} * 1024;
  const std::string full(limit, 'a');
  const Case cases[] = {
      // The rest of a long line is read and dropped, up to its real end.
      {full + "bbb\nnext", full, "", "next", false},
      {full + std::string(200000, 'b') + "\r\nnext", full, "", "next", false},
      // A CR LF counts at the real line end, wherever the bound falls.
      {full.substr(1) + "\r\n", full.substr(1), "", "", false},
      {full + "\r\n", full, "", "", false},
      {full.substr(1) + "\rb\n", full.substr(1) + "\r", "", "", false},
      {full + "bbb", full, "", "", false},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) { return console.readLine(); });
  }
}

TEST(ConsoleReadAnswer, TakesOneCharacterAfterBlanks) {
  const Case cases[] = {
      {"y", "y", "", "", false},
      {" \t\r\n\n  yes\n", "y", "", "es\n", false},
      {"\x0b\x0cN", "N", "", "", false},
      {"7", "7", "", "", false},
      {"", "", "", "", true},
      {"  \n\r\n\t", "", "", "", true},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) {
      return std::string(1, console.readAnswer());
    });
  }
}

TEST(ConsoleReadWord, StopsAtTheFirstBlank) {
  const Case cases[] = {
      {"rook.txt\n", "rook.txt", "", "\n", false},
      {"\n  my fighter.txt\n", "my", "", " fighter.txt\n", false},
      {"C:\\fighters\\rook.txt\r\n", "C:\\fighters\\rook.txt", "", "\r\n",
       false},
      {"last", "last", "", "", false},
      {" \n ", "", "", "", true},
      // Longer than any system takes: kept cut, the rest of it dropped.
      {std::string(70000, 'w') + " y", std::string(std::size_t{64} * 1024, 'w'),
       "", " y", false},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) { return console.readWord(); });
  }
}

TEST(ConsoleReadNumber, ReadsAnyIntAndAsksAgainForAnythingElse) {
  const std::string again = kWholeNumber;
  const Case cases[] = {
      {"92\n", "92", "", "\n", false},
      {"  -3 5", "-3", "", " 5", false},
      {"+7", "7", "", "", false},
      {"007x", "7", "", "x", false},
      {"2147483647", "2147483647", "", "", false},
      {"-2147483648\n", "-2147483648", "", "\n", false},
      {"80 5 5 5 3\n", "80", "", " 5 5 5 3\n", false},
      // Unreadable text is dropped up to the line end, then asked again.
      {"abc def\n42\n", "42", kWholeNumber, "\n", false},
      {"-\n+\n--5\n6", "6", (again + again + again), "", false},
      {"2147483648\n-2147483649 9\n1", "1", (again + again), "", false},
      {"99999999999999999999999 7\n8", "8", kWholeNumber, "", false},
      {"- 5\n9", "9", kWholeNumber, "", false},
      // Input that ends inside the number, or before one, ends the read.
      {"", "", "", "", true},
      {"  \n", "", "", "", true},
      {"-", "", "", "", true},
      {"99999999999", "", "", "", true},
      // Ended while the rest of a bad line was being dropped.
      {"abc", "", kWholeNumber, "", true},
      {"abc\n", "", kWholeNumber, "", true},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) {
      return std::to_string(console.readNumber());
    });
  }
}

TEST(AskYesNo, ReadsUntilTheAnswerIsYOrN) {
  const std::string again = kYesOrNo;
  const Case cases[] = {
      {"y\n", "y", "\n", "\n", false},
      {"N", "N", "\n", "", false},
      {"yes\n", "y", "\n", "es\n", false},
      {"maybe\n", "y", (again + again + "\n"), "be\n", false},
      {"1 2 x n", "n", (again + again + again + "\n"), "", false},
      {"q", "", kYesOrNo, "", true},
  };
  for (const Case& c : cases) {
    check(c, [](Console& console) {
      char answer = 'N';
      askYesNo(console, answer);
      return std::string(1, answer);
    });
  }
}

// Whether console.say(piece) compiles for a piece of type T.
template <typename T, typename = void>
struct Sayable : std::false_type {};
template <typename T>
struct Sayable<T, std::void_t<decltype(std::declval<Console&>().say(
                      std::declval<const T&>()))>> : std::true_type {};

// A char would print as its code ('y' as 121) and a long be cut to an int.
static_assert(Sayable<int>::value && Sayable<std::string>::value &&
              Sayable<std::string_view>::value && Sayable<char[4]>::value);
static_assert(!Sayable<char>::value && !Sayable<long>::value &&
              !Sayable<unsigned>::value && !Sayable<double>::value &&
              !Sayable<bool>::value);

TEST(ConsoleSay, WritesTextAndIntsAsTheyStand) {
  std::istringstream in;
  std::ostringstream out;
  {
    Console console(in, out);
    const std::string name("Ro\0ok", 5);
    console.say("HP: ", -2147483647 - 1, " ", name, std::string_view("!"),
                2147483647, "\n");
  }
  EXPECT_EQ(out.str(), std::string("HP: -2147483648 Ro\0ok!2147483647\n", 33));
}

TEST(IsYes, OnlyYAndLowerCaseY) {
  struct Case {
    char answer;
    bool yes;
  };
  const Case cases[] = {
      {'Y', true},  {'y', true},  {'N', false},    {'n', false},
      {'e', false}, {'1', false}, {' ', false},    {'\0', false},
      {'Z', false}, {'X', false}, {'\xFF', false}, {'\xD9', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isYes(c.answer), c.yes) << static_cast<int>(c.answer);
  }
}

// Input that arrives a chunk at a time, the way a terminal hands over one
// typed line per read: nothing is available until the chunk is asked for.
class ChunkedInput : public std::streambuf {
 public:
  explicit ChunkedInput(std::vector<std::string> chunks)
      : chunks_(std::move(chunks)) {}
  [[nodiscard]] int reads() const { return reads_; }

 protected:
  int_type underflow() override {
    if (next_ == chunks_.size()) {
      return traits_type::eof();
    }
    ++reads_;
    std::string& chunk = chunks_[next_++];
    setg(chunk.data(), chunk.data(), chunk.data() + chunk.size());
    return traits_type::to_int_type(chunk[0]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  int reads_ = 0;
};

// Output that remembers what had reached the screen at each flush.
class ScreenOutput : public std::stringbuf {
 public:
  std::vector<std::string> flushes;

 protected:
  int sync() override {
    flushes.push_back(str());
    return 0;
  }
};

TEST(ConsoleFlushing, FlushesOnlyWhenAReadMustWait) {
  ChunkedInput input({"y extra\n", "maybe\n"});
  std::istream in(&input);
  ScreenOutput screen;
  std::ostream out(&screen);
  Console console(in, out);

  console.say("First? ");
  EXPECT_EQ(console.readAnswer(), 'y');
  console.say("Second? ");
  // Served from the line already typed: must not wait, so no flush.
  EXPECT_EQ(console.readWord(), "extra");
  console.say("Third? ");
  char answer = 'N';
  askYesNo(console, answer);

  EXPECT_EQ(input.reads(), 2);
  EXPECT_EQ(screen.flushes,
            (std::vector<std::string>{"First? ", "First? Second? Third? "}));
}

// Input whose every read fails, as a closed descriptor's does.
class UnreadableInput : public std::streambuf {
 protected:
  int_type underflow() override { throw std::ios_base::failure("read error"); }
};

TEST(ConsoleReadFailure, CountsAsTheEndOfInput) {
  UnreadableInput input;
  std::istream in(&input);
  std::ostringstream out;
  Console console(in, out);
  EXPECT_THROW(console.readLine(), InputEnded);
  EXPECT_THROW(console.readAnswer(), InputEnded);
  EXPECT_THROW(console.readNumber(), InputEnded);
  EXPECT_THROW(console.readWord(), InputEnded);
  console.pause();
  EXPECT_EQ(out.str(), "Press any key to continue . . . \n");
}

}  // namespace
