// Runs the whole registration on arbitrary bytes as the user's typing and
// checks what any session, however garbled, must still get right.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "dialogue.h"

namespace {

constexpr std::string_view kGreeting =
    "Tournamaster: Welcome to the Tournament!\n";
constexpr std::string_view kClose = "\n\nPress any key to continue . . . \n";
constexpr std::string_view kSaved = "Tournamaster: File saved.\n";
constexpr std::string_view kConfirm = "Tournamaster: Filename ";
constexpr std::string_view kOkay = ". Is this okay? Y or N? ";
constexpr std::string_view kYesOrNo = "Tournamaster: Please enter Y or N: ";
constexpr std::string_view kSheet = "'s Stats\n---------------\nHP: ";

// A folder of the harness's own: every file the dialogue writes lands here.
// The dialogue runs with it as the working directory, and libFuzzer gets
// its own back after each input, since its corpus paths may be relative.
std::filesystem::path workFolder;
int workFolderFd = -1;
int startFolderFd = -1;

[[noreturn]] void fail(const char* what, const std::string& output) {
  static_cast<void>(std::fprintf(
      stderr, "dialogue fuzzer: %s\n--- output ---\n%s\n--- end ---\n", what,
      output.c_str()));
  std::abort();
}

void clearWorkFolder() {
  for (const auto& entry : std::filesystem::directory_iterator(workFolder)) {
    if (entry.is_regular_file()) {
      std::filesystem::remove(entry.path());
    }
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The name the host repeated back in the opening.
std::string spokenName(const std::string& output) {
  constexpr std::string_view seeName = "Tournamaster: I see. ";
  constexpr std::string_view isIt = ", is it?";
  const std::size_t start = output.find(seeName) + seeName.size();
  const std::size_t end = output.find('\n', start);
  std::string line = output.substr(start, end - start);
  if (line.size() < isIt.size() ||
      line.compare(line.size() - isIt.size(), isIt.size(), isIt) != 0) {
    fail("the opening does not repeat the name", output);
  }
  line.resize(line.size() - isIt.size());
  return line;
}

// The record as the last sheet before `before` showed it, as file lines.
std::string shownRecord(const std::string& output, std::size_t before,
                        const std::string& name) {
  const std::size_t sheet = output.rfind(kSheet, before);
  if (sheet == std::string::npos) {
    fail("a file was saved with no stats sheet shown", output);
  }
  std::istringstream numbers(output.substr(sheet + kSheet.size()));
  std::string record = name + "\n";
  const char* labels[] = {"", "Attack:", "Defense:", "Speed:", "Luck:"};
  for (const char* label : labels) {
    std::string word;
    if (*label != '\0' && (!(numbers >> word) || word != label)) {
      fail("the stats sheet is malformed", output);
    }
    long long value = 0;
    if (!(numbers >> value)) {
      fail("the stats sheet is malformed", output);
    }
    record += std::to_string(value) + "\n";
  }
  return record + "0\n";
}

// The file name confirmed right before `saved`: the last confirmation
// question, any re-prompts, and the line break that follows a yes.
std::string confirmedName(const std::string& output, std::size_t saved) {
  const std::size_t ask = output.rfind(kConfirm, saved);
  if (ask == std::string::npos) {
    fail("File saved. without a confirmed file name", output);
  }
  const std::size_t nameStart = ask + kConfirm.size();
  const std::size_t space = output.find(' ', nameStart);
  if (space == std::string::npos || space == nameStart ||
      output[space - 1] != '.') {
    fail("the file name confirmation is malformed", output);
  }
  std::string name = output.substr(nameStart, space - 1 - nameStart);
  std::size_t at = space - 1;
  if (output.compare(at, kOkay.size(), kOkay) != 0) {
    fail("the file name confirmation is malformed", output);
  }
  at += kOkay.size();
  while (output.compare(at, kYesOrNo.size(), kYesOrNo) == 0) {
    at += kYesOrNo.size();
  }
  if (at + 1 != saved || output[at] != '\n') {
    fail("File saved. does not follow a confirmed file name", output);
  }
  return name;
}

void checkSession(const std::string& output) {
  if (output.compare(0, kGreeting.size(), kGreeting) != 0) {
    fail("the session does not open with the greeting", output);
  }
  if (output.size() < kClose.size() ||
      output.compare(output.size() - kClose.size(), kClose.size(), kClose) !=
          0) {
    fail("the session does not end with the close", output);
  }

  const auto files =
      std::count_if(std::filesystem::directory_iterator(workFolder),
                    std::filesystem::directory_iterator(),
                    [](const auto& entry) { return entry.is_regular_file(); });
  const std::size_t saved = output.find(kSaved);
  if (saved == std::string::npos) {
    if (files != 0) {
      fail("a file was written but the user was not told", output);
    }
    return;
  }
  if (output.find(kSaved, saved + 1) != std::string::npos) {
    fail("File saved. said twice", output);
  }
  if (files != 1) {
    fail("File saved. said, but not exactly one file is there", output);
  }
  const std::string filename = confirmedName(output, saved);
  // The system cuts a path at a NUL, so such a name would read back the
  // file of its shorter prefix.
  if (filename.find('\0') != std::string::npos) {
    fail("the saved file is not under the name confirmed", output);
  }
  const std::string expected = shownRecord(output, saved, spokenName(output));
  if (readFile(workFolder / filename) != expected) {
    fail("the saved file does not hold the record shown", output);
  }
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer's name.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char folder[] = "/tmp/tournamaster-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("dialogue fuzzer: cannot make its work folder");
    std::abort();
  }
  workFolder = folder;
  workFolderFd = open(folder, O_RDONLY | O_DIRECTORY);
  startFolderFd = open(".", O_RDONLY | O_DIRECTORY);
  if (workFolderFd < 0 || startFolderFd < 0) {
    std::perror("dialogue fuzzer: cannot open its folders");
    std::abort();
  }
  // A directory of that name makes "fighters" a save that fails.
  std::filesystem::create_directory(workFolder / "fighters");
  return 0;
}

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer's name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);
  // With no '/' a file name cannot leave the work folder: "." and ".." are
  // directories, which the dialogue fails to open for writing.
  if (typed.find('/') != std::string::npos) {
    return -1;
  }
  clearWorkFolder();
  std::istringstream in(typed);
  std::ostringstream out;
  if (fchdir(workFolderFd) != 0) {
    std::abort();
  }
  runRegistration(in, out);
  checkSession(out.str());
  if (fchdir(startFolderFd) != 0) {
    std::abort();
  }
  return 0;
}
